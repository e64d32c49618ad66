import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter } from "react-router";
import { toast } from "sonner";
import type { LogEntry, ServiceInstance } from "../../src/api/types";
import type { LogViewerProps } from "../../src/components/LogViewer";
import type { ServiceCardProps } from "../../src/components/ServiceCard";
import { DashboardPage } from "../../src/pages/DashboardPage";
import { useAppStore } from "../../src/store/appStore";

const seen = vi.hoisted(() => ({ restart: null as Promise<void> | null }));

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn(), info: vi.fn() } }));

// The card and the viewer are tested on their own; these stand-ins only expose the callbacks
// the page hands them, so that what is tested here is the page's wiring.
vi.mock("../../src/components/ServiceCard", () => ({
  ServiceCard: ({ service, onViewLogs, onRestart }: ServiceCardProps) => (
    <div data-service={service.name}>
      <button onClick={() => onViewLogs(service.name!)}>logs {service.name}</button>
      <button onClick={() => (seen.restart = onRestart(service.name!))}>restart {service.name}</button>
    </div>
  ),
}));
vi.mock("../../src/components/LogViewer", () => ({
  LogViewer: (p: LogViewerProps) => (
    <div data-testid="viewer">
      <p>
        {p.serviceName}: {p.logs.map((e) => e.message).join("|")} ({p.lineCount} lines
        {p.loading ? ", loading" : ""})
      </p>
      <button onClick={p.onRefresh}>refresh</button>
      <button onClick={() => p.onLineCountChange(500)}>500 lines</button>
    </div>
  ),
}));

function svc(name: string): ServiceInstance {
  return {
    name,
    label: name,
    type: "binary",
    source: "https://archives.test/x.tar.gz",
    status: {
      state: "Running",
      health: { status: "unknown", consecutive_failures: 0 },
      restart: { count: 0, consecutive_failures: 0 },
    },
  } as ServiceInstance;
}

const entry = (message: string): LogEntry => ({
  timestamp: "2026-12-26T12:00:00Z",
  level: "INFO",
  message,
  source: "stdout",
});

// A promise the test settles when it chooses.
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const fetchServiceLogs = vi.fn<(name: string, lines?: number) => Promise<LogEntry[]>>();
const restartService = vi.fn<(name: string) => Promise<void>>();

beforeEach(() => {
  vi.clearAllMocks();
  seen.restart = null;
  useAppStore.setState({
    ...useAppStore.getInitialState(),
    services: [svc("api"), svc("db")],
    fetchServiceLogs,
    restartService,
  });
});

// The filter selector registers its options after the first draw.
const renderPage = () =>
  act(async () => {
    render(
      <MemoryRouter>
        <DashboardPage />
      </MemoryRouter>,
    );
  });
const viewer = () => screen.getByTestId("viewer");

test("logs are fetched with the page's line count, which a change in the viewer sets for the next fetch", async () => {
  fetchServiceLogs
    .mockResolvedValueOnce([entry("one")])
    .mockResolvedValueOnce([entry("two"), entry("three")]);
  await renderPage();
  await userEvent.click(screen.getByText("logs api"));
  expect(fetchServiceLogs).toHaveBeenLastCalledWith("api", 100);
  expect(viewer()).toHaveTextContent("api: one (100 lines)");

  await userEvent.click(screen.getByText("500 lines"));
  expect(fetchServiceLogs).toHaveBeenCalledTimes(1);
  expect(viewer()).toHaveTextContent("api: one (500 lines)");

  await userEvent.click(screen.getByText("refresh"));
  expect(fetchServiceLogs).toHaveBeenLastCalledWith("api", 500);
  expect(viewer()).toHaveTextContent("api: two|three (500 lines)");
});

test("a slow answer for the service looked at before does not replace the logs shown now", async () => {
  const slow = deferred<LogEntry[]>();
  fetchServiceLogs.mockReturnValueOnce(slow.promise).mockResolvedValueOnce([entry("db line")]);
  await renderPage();
  await userEvent.click(screen.getByText("logs api"));
  await userEvent.click(screen.getByText("logs db"));
  expect(viewer()).toHaveTextContent("db: db line (100 lines)");
  await act(async () => slow.resolve([entry("api line")]));
  expect(viewer()).toHaveTextContent("db: db line (100 lines)");
});

test.each([
  ["the first fetch", false, "Failed to fetch logs for api", "Failed to fetch logs:"],
  ["a refresh", true, "Failed to refresh logs for api", "Failed to refresh logs:"],
])("a failure of %s is a notification and a console line", async (_case, refresh, notice, line) => {
  const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
  const error = new Error("gone");
  if (refresh) fetchServiceLogs.mockResolvedValueOnce([entry("kept")]);
  fetchServiceLogs.mockRejectedValueOnce(error);
  await renderPage();
  await userEvent.click(screen.getByText("logs api"));
  if (refresh) await userEvent.click(screen.getByText("refresh"));
  expect(toast.error).toHaveBeenCalledWith(notice);
  expect(consoleError).toHaveBeenCalledWith(line, error);
  if (refresh) expect(viewer()).toHaveTextContent("api: kept (100 lines)");
  else expect(screen.queryByTestId("viewer")).toBeNull();
  consoleError.mockRestore();
});

test("a failed restart is written to the console and goes no further", async () => {
  const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
  const error = new Error("busy");
  restartService.mockRejectedValueOnce(error);
  await renderPage();
  await userEvent.click(screen.getByText("restart db"));
  expect(restartService).toHaveBeenCalledWith("db");
  expect(consoleError).toHaveBeenCalledWith("Failed to restart db:", error);
  await expect(seen.restart).resolves.toBeUndefined();
  consoleError.mockRestore();
});

test.each([
  ["no card is shown while the services load", [], true, true],
  ["cards already shown stay while the services load", [svc("api")], true, false],
  ["no spinner once loaded", [], false, false],
])("%s", async (_case, services, loading, spinner) => {
  useAppStore.setState({ services, isLoading: { services: loading } });
  await renderPage();
  expect(screen.queryByText("Loading dashboard...") !== null).toBe(spinner);
});
