import { fireEvent, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { toast } from "sonner";
import type { LogEntry } from "../../src/api/types";
import { LogViewer, type LogViewerProps } from "../../src/components/LogViewer";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn(), info: vi.fn() } }));

const ts = "2026-12-27T00:00:00Z";

function entry(level: string, message: string): LogEntry {
  return { timestamp: ts, level, message, source: level === "error" ? "stderr" : "stdout" };
}

// Eight lines, one per position 1..8 of the unfiltered list.
const logs: LogEntry[] = [
  entry("info", "server starting"),
  entry("WARNING", "disk almost full"),
  entry("error", "\x1b[31mconnection refused\x1b[0m"),
  entry("info", '{"name":"api","msg":"listening","pid":42,"hostname":"box"}'),
  entry("debug", "cache warm"),
  entry("trace", "tick"),
  entry("fatal", "giving up"),
  entry("info", "<img src=x onerror=alert(1)>"),
];

const raw = (position: number) => {
  const { level, message } = logs[position - 1];
  const readable = position === 4 ? "[api] listening (pid: 42, host: box)" : message;
  return `[${ts}] [${level.toUpperCase()}] ${readable}`;
};

beforeAll(() => {
  // Radix Select asks the element for pointer capture and scrolls its items into view, which
  // jsdom does not provide.
  Element.prototype.hasPointerCapture ??= () => false;
  Element.prototype.releasePointerCapture ??= () => {};
  Element.prototype.scrollIntoView ??= () => {};
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.clearAllMocks();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function renderViewer(props: Partial<LogViewerProps> = {}) {
  const all: LogViewerProps = {
    serviceName: "api",
    logs,
    loading: false,
    onRefresh: vi.fn(),
    lineCount: 100,
    onLineCountChange: vi.fn(),
    live: false,
    onLiveChange: vi.fn(),
    ...props,
  };
  const view = render(<LogViewer {...all} />);
  return {
    ...all,
    rerender: (next: Partial<LogViewerProps>) => view.rerender(<LogViewer {...all} {...next} />),
  };
}

const list = () => screen.getByTestId("log-lines");
const rows = () => within(list()).queryAllByRole("listitem");
const messages = () => rows().map((row) => row.querySelector(".log-viewer__message")!.textContent);
const selectedNumbers = () =>
  rows()
    .filter((row) => row.hasAttribute("data-selected"))
    .map((row) => Number(row.querySelector(".log-viewer__number")!.textContent));

async function choose(user: ReturnType<typeof userEvent.setup>, selector: string, option: string) {
  await user.click(screen.getByRole("combobox", { name: selector }));
  await user.click(await screen.findByRole("option", { name: option }));
}

async function clickWith(user: ReturnType<typeof userEvent.setup>, key: string, row: HTMLElement) {
  await user.keyboard(`{${key}>}`);
  await user.click(row);
  await user.keyboard(`{/${key}}`);
}

function stubClipboard(writeText = vi.fn().mockResolvedValue(undefined)) {
  vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
  return writeText;
}

describe("LogViewer lines", () => {
  test("draws every line with its number, its level as written and its readable, coloured message", () => {
    renderViewer();
    expect(rows()).toHaveLength(8);
    expect(rows().map((row) => row.querySelector(".log-viewer__number")!.textContent)).toEqual([
      "1",
      "2",
      "3",
      "4",
      "5",
      "6",
      "7",
      "8",
    ]);
    expect(rows().map((row) => row.querySelector(".log-viewer__level")!.textContent)).toEqual([
      "INFO",
      "WARNING",
      "ERROR",
      "INFO",
      "DEBUG",
      "TRACE",
      "FATAL",
      "INFO",
    ]);
    expect(rows()[1].querySelector(".log-viewer__level")).toHaveClass("log-viewer__level--warn");
    expect(rows()[6].querySelector(".log-viewer__level")).toHaveClass("log-viewer__level--unknown");
    expect(messages()[3]).toBe("[api] listening (pid: 42, host: box)");
    expect(within(rows()[2]).getByText("connection refused")).toHaveStyle({ color: "rgb(187, 0, 0)" });
    expect(screen.getByText("8 lines")).toBeInTheDocument();
    expect(screen.getByText("Lines: 8")).toBeInTheDocument();
    expect(screen.getByText("Paused")).toBeInTheDocument();
    expect(screen.getByText(/^Last updated: /)).toBeInTheDocument();
  });

  test("a service's markup is shown as its text and never becomes an element", () => {
    renderViewer();
    expect(messages()[7]).toBe("<img src=x onerror=alert(1)>");
    expect(list().querySelector("img, a")).toBeNull();
  });
});

describe("LogViewer filters", () => {
  test("the level selector counts every line, and filters by the normalised level", async () => {
    const user = userEvent.setup();
    renderViewer();
    await user.click(screen.getByRole("combobox", { name: "Log level" }));
    expect((await screen.findAllByRole("option")).map((option) => option.textContent)).toEqual([
      "All levels",
      "Error (1)",
      "Warn (1)",
      "Info (3)",
      "Debug (1)",
      "Trace (1)",
    ]);
    await user.click(screen.getByRole("option", { name: "Warn (1)" }));
    expect(messages()).toEqual(["disk almost full"]);
    expect(screen.getByText("1 of 8 lines")).toBeInTheDocument();

    await choose(user, "Log level", "Info (3)");
    expect(messages()).not.toContain("giving up");
    await choose(user, "Log level", "All levels");
    expect(messages()).toContain("giving up");
    expect(screen.getByText("8 lines")).toBeInTheDocument();
  });

  test("the search ignores case and numbers the lines it keeps from 1", async () => {
    const user = userEvent.setup();
    renderViewer();
    await user.type(screen.getByPlaceholderText("Search logs..."), "ING");
    expect(messages()).toEqual(["server starting", "[api] listening (pid: 42, host: box)", "giving up"]);
    expect(rows().map((row) => row.querySelector(".log-viewer__number")!.textContent)).toEqual([
      "1",
      "2",
      "3",
    ]);
    expect(screen.getByText("3 of 8 lines")).toBeInTheDocument();
  });

  test("a search that matches nothing says so, and an empty list says there are no logs", async () => {
    const user = userEvent.setup();
    const { rerender } = renderViewer();
    await user.type(screen.getByPlaceholderText("Search logs..."), "nothing like this");
    expect(screen.getByText("No logs match your filters")).toBeInTheDocument();
    expect(screen.getByText("0 of 8 lines")).toBeInTheDocument();
    expect(screen.getByText("Lines: 0")).toBeInTheDocument();

    await user.clear(screen.getByPlaceholderText("Search logs..."));
    rerender({ logs: [] });
    expect(screen.getByText("No logs available")).toBeInTheDocument();
    expect(screen.getByText("0 lines")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Copy all logs" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Download logs" })).toBeDisabled();
  });
});

describe("LogViewer selection and copying", () => {
  test("click selects one line, Shift extends to it, Ctrl toggles one, and the selection is copied in order", async () => {
    const user = userEvent.setup();
    const writeText = stubClipboard();
    renderViewer();

    await user.click(rows()[2]);
    expect(selectedNumbers()).toEqual([3]);
    await clickWith(user, "Shift", rows()[6]);
    expect(selectedNumbers()).toEqual([3, 4, 5, 6, 7]);
    await clickWith(user, "Control", rows()[4]);
    expect(selectedNumbers()).toEqual([3, 4, 6, 7]);
    expect(screen.getByText("Selected: 4")).toBeInTheDocument();

    await user.click(screen.getByRole("button", { name: "Copy 4 selected lines" }));
    expect(writeText).toHaveBeenCalledWith([3, 4, 6, 7].map(raw).join("\n"));
    expect(toast.success).toHaveBeenCalledWith("4 lines copied to clipboard");

    await user.click(screen.getByRole("button", { name: "Clear selection" }));
    expect(selectedNumbers()).toEqual([]);
    expect(screen.queryByText(/^Selected:/)).toBeNull();
    expect(screen.queryByRole("button", { name: /selected lines$/ })).toBeNull();
  });

  test("Shift reaches back to the highest selected line, and the command key toggles like Ctrl", async () => {
    const user = userEvent.setup();
    renderViewer();
    await user.click(rows()[5]);
    await clickWith(user, "Shift", rows()[1]);
    expect(selectedNumbers()).toEqual([2, 3, 4, 5, 6]);
    await clickWith(user, "Meta", rows()[7]);
    expect(selectedNumbers()).toEqual([2, 3, 4, 5, 6, 8]);
    await user.click(rows()[0]);
    expect(selectedNumbers()).toEqual([1]);
  });

  test("positions the filters no longer show are neither copied nor counted as copied", async () => {
    const user = userEvent.setup();
    const writeText = stubClipboard();
    renderViewer();
    await user.click(rows()[0]);
    await clickWith(user, "Shift", rows()[7]);
    await user.type(screen.getByPlaceholderText("Search logs..."), "ing");

    // The positions stay selected; three of the eight are still shown.
    expect(selectedNumbers()).toEqual([1, 2, 3]);
    expect(screen.getByText("Selected: 8")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Copy 8 selected lines" }));
    expect(writeText).toHaveBeenCalledWith([1, 4, 7].map(raw).join("\n"));
    expect(toast.success).toHaveBeenCalledWith("3 lines copied to clipboard");
  });

  test("copy all takes exactly the shown lines", async () => {
    const user = userEvent.setup();
    const writeText = stubClipboard();
    renderViewer();
    await user.click(screen.getByRole("button", { name: "Copy all logs" }));
    expect(writeText).toHaveBeenLastCalledWith([1, 2, 3, 4, 5, 6, 7, 8].map(raw).join("\n"));

    await choose(user, "Log level", "Info (3)");
    await user.click(screen.getByRole("button", { name: "Copy all logs" }));
    expect(writeText).toHaveBeenLastCalledWith([1, 4, 8].map(raw).join("\n"));
    expect(toast.success).toHaveBeenCalledWith("All logs copied to clipboard");
  });

  test("a refused clipboard is reported as a failure, not as copied", async () => {
    const user = userEvent.setup();
    stubClipboard(vi.fn().mockRejectedValue(new Error("denied")));
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    renderViewer();
    await user.click(screen.getByRole("button", { name: "Copy all logs" }));
    expect(toast.success).not.toHaveBeenCalled();
    expect(toast.error).toHaveBeenCalledWith("Failed to copy logs");
    expect(consoleError).toHaveBeenCalledWith("Failed to copy logs:", new Error("denied"));
  });
});

// jsdom's Blob has no text().
function blobText(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as string);
    reader.onerror = () => reject(reader.error);
    reader.readAsText(blob);
  });
}

test("download offers a plain-text file of exactly the shown lines, named after the service and the time", async () => {
  vi.useFakeTimers({ toFake: ["Date", "setTimeout", "clearTimeout"] });
  vi.setSystemTime(1_767_000_000_123);
  const blobs: Blob[] = [];
  const createObjectURL = vi.fn((blob: Blob) => {
    blobs.push(blob);
    return "blob:logs";
  });
  const revokeObjectURL = vi.fn();
  vi.stubGlobal(
    "URL",
    class extends URL {
      static createObjectURL = createObjectURL;
      static revokeObjectURL = revokeObjectURL;
    },
  );
  const downloads: { name: string; href: string }[] = [];
  vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
    downloads.push({ name: this.download, href: this.href });
  });

  renderViewer();
  fireEvent.change(screen.getByPlaceholderText("Search logs..."), { target: { value: "in" } });
  fireEvent.click(screen.getByRole("button", { name: "Download logs" }));

  expect(downloads).toEqual([{ name: "api-logs-1767000000123.log", href: "blob:logs" }]);
  expect(toast.success).toHaveBeenCalledWith("Downloaded logs for api");
  expect(document.querySelector("a[download]")).toBeNull();
  vi.advanceTimersByTime(1000);
  expect(revokeObjectURL).toHaveBeenCalledWith("blob:logs");

  vi.useRealTimers();
  expect(blobs[0].type).toBe("text/plain");
  expect(await blobText(blobs[0])).toBe([1, 4, 7].map(raw).join("\n"));
});

describe("LogViewer controls", () => {
  test("the line count, the live flag and refresh go to the dashboard; the lines stay until it fetches", async () => {
    const user = userEvent.setup();
    const props = renderViewer();
    await choose(user, "Lines to fetch", "500");
    expect(props.onLineCountChange).toHaveBeenCalledWith(500);
    expect(rows()).toHaveLength(8);

    const liveToggle = screen.getByRole("button", { name: "Toggle auto-refresh" });
    expect(liveToggle).toHaveAttribute("aria-pressed", "false");
    await user.click(liveToggle);
    expect(props.onLiveChange).toHaveBeenCalledWith(true);
    props.rerender({ live: true });
    expect(screen.getByText("Live")).toBeInTheDocument();
    expect(liveToggle).toHaveAttribute("aria-pressed", "true");
    expect(props.onRefresh).not.toHaveBeenCalled();

    await user.click(screen.getByRole("button", { name: "Refresh logs" }));
    expect(props.onRefresh).toHaveBeenCalledTimes(1);
    props.rerender({ loading: true });
    expect(screen.getByRole("button", { name: "Refresh logs" })).toBeDisabled();
  });

  test("wrapping is off until toggled", async () => {
    const user = userEvent.setup();
    renderViewer();
    expect(list()).not.toHaveClass("log-viewer__list--wrap");
    await user.click(screen.getByRole("button", { name: "Toggle line wrapping" }));
    expect(list()).toHaveClass("log-viewer__list--wrap");
  });

  test("new lines scroll into view only while the view is at the end", () => {
    const props = renderViewer();
    let height = 1000;
    Object.defineProperty(list(), "scrollHeight", { configurable: true, get: () => height });
    Object.defineProperty(list(), "clientHeight", { configurable: true, value: 200 });

    list().scrollTop = 795;
    fireEvent.scroll(list());
    height = 1200;
    props.rerender({ logs: [...logs, entry("info", "one more")] });
    expect(list().scrollTop).toBe(1200);

    list().scrollTop = 300;
    fireEvent.scroll(list());
    height = 1400;
    props.rerender({ logs: [...logs, entry("info", "one more"), entry("info", "and another")] });
    expect(list().scrollTop).toBe(300);
  });
});
