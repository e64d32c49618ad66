import { act, fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { ServiceCard } from "../../src/components/ServiceCard";
import { card, cardProps, makeService, openMenu, stubRadixDom, type ServiceOver } from "./fixtures";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn(), info: vi.fn() } }));

beforeAll(stubRadixDom);
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const service = makeService({
  description: "The REST back end",
  env: { API_TOKEN: "s3cret", LOG_LEVEL: "debug" },
  port: 9000,
  status: { state: "Running", pid: 77 },
} as ServiceOver);

// After userEvent.setup(), which puts a clipboard of its own in place.
function stubClipboard(writeText: (text: string) => Promise<void>) {
  const spy = vi.fn(writeText);
  Object.defineProperty(navigator, "clipboard", { value: { writeText: spy }, configurable: true });
  return spy;
}

async function openSheet(user: ReturnType<typeof userEvent.setup>) {
  await user.click(within(await openMenu(user, "api")).getByRole("menuitem", { name: "View JSON" }));
  return screen.getByRole("dialog", { name: "Service JSON - API" });
}

const renderCard = () => render(<ServiceCard {...cardProps(service, { lanIp: null })} />);

// The sheet opens on real time; the 2 seconds of "Copied" are then counted on fake time, with
// plain events, since Testing Library's async wrapper waits on a timer that fake time never runs.
async function openSheetThenFakeTime() {
  renderCard();
  const sheet = await openSheet(userEvent.setup());
  vi.useFakeTimers();
  const click = async (name: string) => {
    fireEvent.click(within(sheet).getByRole("button", { name }));
    await act(async () => {});
  };
  return { click, sheet };
}

const tree = (sheet: HTMLElement) => sheet.querySelector(".json-viewer__tree")!.textContent ?? "";

test("shows the record with secrets masked, filtered by the search, which closing clears", async () => {
  const user = userEvent.setup();
  renderCard();
  let sheet = await openSheet(user);
  expect(sheet).toHaveStyle({ height: "65vh" });
  expect(sheet).toHaveTextContent("Raw JSON content for api service");
  expect(tree(sheet)).toContain('"LOG_LEVEL": "debug"');
  expect(tree(sheet)).not.toContain("s3cret");

  await user.type(within(sheet).getByPlaceholderText("Search JSON..."), "pid");
  expect(tree(sheet)).toBe('{"status": {"pid": 77}}');

  await user.click(within(sheet).getByRole("button", { name: "Close" }));
  expect(card("api")).toBeInTheDocument();
  sheet = await openSheet(user);
  expect(within(sheet).getByPlaceholderText("Search JSON...")).toHaveValue("");
  expect(tree(sheet)).toContain('"LOG_LEVEL": "debug"');
});

test("Copy puts the real record on the clipboard and reads Copied for 2 seconds", async () => {
  const { click, sheet } = await openSheetThenFakeTime();
  const writeText = stubClipboard(async () => {});

  await click("Copy");
  expect(writeText).toHaveBeenCalledExactlyOnceWith(JSON.stringify(service, null, 2));
  expect(writeText.mock.calls[0][0]).toContain('"API_TOKEN": "s3cret"');
  expect(within(sheet).getByRole("button", { name: "Copied" })).toBeInTheDocument();

  act(() => vi.advanceTimersByTime(1999));
  expect(within(sheet).getByRole("button", { name: "Copied" })).toBeInTheDocument();
  act(() => vi.advanceTimersByTime(1));
  expect(within(sheet).getByRole("button", { name: "Copy" })).toBeInTheDocument();
});

test("a second copy within the 2 seconds starts them again", async () => {
  const { click, sheet } = await openSheetThenFakeTime();
  stubClipboard(async () => {});

  await click("Copy");
  act(() => vi.advanceTimersByTime(1500));
  await click("Copied");
  act(() => vi.advanceTimersByTime(1500));
  expect(within(sheet).getByRole("button", { name: "Copied" })).toBeInTheDocument();
  act(() => vi.advanceTimersByTime(500));
  expect(within(sheet).getByRole("button", { name: "Copy" })).toBeInTheDocument();
});

test.each([
  [
    "a refused write",
    () => stubClipboard(() => Promise.reject(new DOMException("denied", "NotAllowedError"))),
  ],
  [
    "no clipboard at all",
    () => Object.defineProperty(navigator, "clipboard", { value: undefined, configurable: true }),
  ],
])("%s is written to the console and the button keeps reading Copy", async (_case, arrange) => {
  const user = userEvent.setup();
  arrange();
  const logged = vi.spyOn(console, "error").mockImplementation(() => {});
  renderCard();
  const sheet = await openSheet(user);
  await user.click(within(sheet).getByRole("button", { name: "Copy" }));
  expect(logged).toHaveBeenCalledWith("Failed to copy:", expect.anything());
  expect(within(sheet).getByRole("button", { name: "Copy" })).toBeInTheDocument();
});
