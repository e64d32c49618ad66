import { render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { toast } from "sonner";
import { ServiceCard } from "../../src/components/ServiceCard";
import { UrlOpener } from "../../src/lib/urlOpener";
import { card, cardProps, makeService, stubRadixDom, type ServiceOver } from "./fixtures";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn(), info: vi.fn() } }));

beforeAll(stubRadixDom);
afterEach(() => {
  vi.restoreAllMocks();
  vi.clearAllMocks();
});

const open = () => vi.spyOn(UrlOpener, "open");

async function openDialog(lanIp = "192.168.1.20") {
  const user = userEvent.setup();
  const service = makeService({ name: "web", label: "Web", type: "static", port: 8080 } as ServiceOver);
  render(<ServiceCard {...cardProps(service, { lanIp })} />);
  await user.click(within(card("web")).getByRole("button", { name: "Web" }));
  return { user, dialog: screen.getByRole("dialog", { name: "Open Web" }) };
}

test("offers the network and the local address with their notes", async () => {
  const { dialog } = await openDialog();
  for (const line of [
    "Choose how to access this service:",
    "Network Access (Recommended)",
    "http://192.168.1.20:8080",
    "Accessible from any device on your network",
    "Localhost Access",
    "http://localhost:8080",
    "Only accessible from this machine (use if firewall blocks network access)",
    "If network access doesn't work, your firewall may be blocking connections. Use localhost access instead or configure your firewall to allow Kelvane.",
  ]) {
    expect(dialog).toHaveTextContent(line);
  }
  expect(
    within(dialog)
      .getAllByRole("button")
      .map((b) => b.textContent),
  ).toEqual(["Cancel", "Open Localhost", "Open Network"]);
});

test.each([
  [
    "Open Localhost",
    "http://localhost:8080",
    "info",
    "Opened via localhost",
    "Accessing Web on this machine only",
  ],
  [
    "Open Network",
    "http://192.168.1.20:8080",
    "success",
    "Opened via network",
    "Accessing Web at 192.168.1.20:8080",
  ],
] as const)("%s opens %s, closes and notifies", async (button, url, kind, title, description) => {
  const opener = open().mockResolvedValue();
  const { user, dialog } = await openDialog();
  await user.click(within(dialog).getByRole("button", { name: button }));
  expect(opener).toHaveBeenCalledExactlyOnceWith(url);
  await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  expect(toast[kind]).toHaveBeenCalledWith(title, { description });
});

test("an IPv6 LAN address is bracketed in the URL", async () => {
  const opener = open().mockResolvedValue();
  const { user, dialog } = await openDialog("fd00::20");
  expect(dialog).toHaveTextContent("http://[fd00::20]:8080");
  await user.click(within(dialog).getByRole("button", { name: "Open Network" }));
  expect(opener).toHaveBeenCalledWith("http://[fd00::20]:8080");
});

test("a URL that cannot be opened is reported and the dialog stays for the other address", async () => {
  const failure = new Error(
    "Failed to open URL: http://192.168.1.20:8080. Pop-up blocker may have prevented opening.",
  );
  open().mockRejectedValue(failure);
  const logged = vi.spyOn(console, "error").mockImplementation(() => {});
  const { user, dialog } = await openDialog();
  await user.click(within(dialog).getByRole("button", { name: "Open Network" }));
  await waitFor(() =>
    expect(toast.error).toHaveBeenCalledWith("Failed to open Web", { description: failure.message }),
  );
  expect(logged).toHaveBeenCalledWith("Failed to open service:", failure);
  expect(toast.success).not.toHaveBeenCalled();
  expect(screen.getByRole("dialog", { name: "Open Web" })).toBeInTheDocument();
});

test.each(["127.0.0.1", "127.0.1.1", "::1"])(
  "a LAN address that fell back to %s offers no network choice and says none was found",
  async (lanIp) => {
    const opener = open().mockResolvedValue();
    const { user, dialog } = await openDialog(lanIp);
    expect(dialog).toHaveTextContent("No network address found");
    expect(dialog).toHaveTextContent(
      `Kelvane found no network address for this machine (it reports ${lanIp})`,
    );
    for (const gone of [
      "Network Access (Recommended)",
      "Accessible from any device on your network",
      "firewall may be blocking",
    ]) {
      expect(dialog).not.toHaveTextContent(gone);
    }
    expect(
      within(dialog)
        .getAllByRole("button")
        .map((b) => b.textContent),
    ).toEqual(["Cancel", "Open Localhost"]);
    await user.click(within(dialog).getByRole("button", { name: "Open Localhost" }));
    expect(opener).toHaveBeenCalledExactlyOnceWith("http://localhost:8080");
  },
);
