import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, Route, Routes } from "react-router";
import { toast } from "sonner";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ApiError } from "../../src/api/error";
import type { Manifest, OrchestratorStatus } from "../../src/api/types";
import { config } from "../../src/config";
import { SettingsPage } from "../../src/pages/SettingsPage";
import { loadDashboardPage } from "../../src/routes";
import { createAppStore, type StoreClient } from "../../src/store/appStore";

// Every notification lands in one list, so that their order can be checked.
const notified: string[] = [];
vi.mock("sonner", () => {
  const note = (kind: string) => (title: string) => notified.push(`${kind}: ${title}`);
  return {
    toast: { success: vi.fn(note("success")), error: vi.fn(note("error")), info: vi.fn(note("info")) },
  };
});
vi.mock("../../src/routes", () => ({ loadDashboardPage: vi.fn(() => Promise.resolve({})) }));

const DEFAULT = config.defaultManifestUrl;
const OTHER = "https://mirror.test/manifests/other.json";

const status = (running: boolean, total = 2, up = 2) =>
  ({
    status: running ? "running" : "stopped",
    reconciler: { services_total: total, services_running: up },
  }) as unknown as OrchestratorStatus;
const manifest = (source: string, version = "1.2.0") => ({ version, source, services: {} }) as Manifest;

// The client records its calls by name, in order.
let calls: string[];
function fakeClient() {
  const answer = (name: string, value?: unknown) =>
    vi.fn(async () => {
      calls.push(name);
      return value;
    });
  return {
    getManifest: answer("getManifest", manifest(DEFAULT)),
    listManifestVersions: answer("listManifestVersions", { data: [], total: 0 }),
    setManifest: answer("setManifest"),
    setManifestFromFile: answer("setManifestFromFile"),
    setManifestFromUrl: answer("setManifestFromUrl", manifest(OTHER, "2.0.0")),
    refreshManifest: answer("refreshManifest"),
    getServiceOverrides: answer("getServiceOverrides", null),
    setServiceOverrides: answer("setServiceOverrides"),
    clearServiceOverrides: answer("clearServiceOverrides"),
    listServices: answer("listServices", { data: [], total: 0 }),
    startService: answer("startService"),
    stopService: answer("stopService"),
    restartService: answer("restartService"),
    getServiceLogs: answer("getServiceLogs", { data: [], total: 0 }),
    getOrchestratorStatus: answer("getOrchestratorStatus", status(false)),
    startOrchestrator: answer("startOrchestrator"),
    stopOrchestrator: answer("stopOrchestrator"),
    restartOrchestrator: answer("restartOrchestrator"),
    resetDatabase: answer("resetDatabase"),
    resetCache: answer("resetCache"),
    resetData: answer("resetData"),
  };
}

let client: ReturnType<typeof fakeClient>;
let store: ReturnType<typeof createAppStore>;
let consoleError: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  calls = [];
  notified.length = 0;
  client = fakeClient();
  store = createAppStore(client as unknown as StoreClient);
  consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  vi.clearAllMocks();
  vi.restoreAllMocks();
});

function renderPage(state: { running?: boolean; source?: string | null; total?: number; up?: number } = {}) {
  const { running = false, source = DEFAULT, total, up } = state;
  store.setState({
    manifest: source === null ? null : manifest(source),
    orchestratorStatus: status(running, total, up),
  });
  const user = userEvent.setup();
  render(
    <MemoryRouter initialEntries={["/settings"]}>
      <Routes>
        <Route path="/" element={<p>dashboard here</p>} />
        <Route path="/settings" element={<SettingsPage store={store} />} />
      </Routes>
    </MemoryRouter>,
  );
  return user;
}

const field = () => screen.getByLabelText("Manifest URL") as HTMLInputElement;
const updateButton = () => screen.getByRole("button", { name: "Update Manifest" });
const resetUrlButton = () => screen.queryByRole("button", { name: "Reset to default manifest URL" });
const dialog = () => screen.getByRole("alertdialog");
const resetButtons = () =>
  ["Reset Cache", "Reset Database", "Reset All Data"].map((name) => screen.getByRole("button", { name }));

describe("the manifest URL form", () => {
  test("starts from the default URL; the default already in use cannot be set again", () => {
    renderPage();
    expect(field().value).toBe(DEFAULT);
    expect(field().placeholder).toBe("https://downloads.test/kelvane/manifests/...");
    expect(resetUrlButton()).toBeNull();
    expect(updateButton()).toBeDisabled();
    expect(screen.getByText("This URL is already the current manifest source")).toBeInTheDocument();
    expect(screen.getByText(/Current version:/)).toHaveTextContent("Current version: 1.2.0");
  });

  test("editing shows the reset button, which puts the default back", async () => {
    const user = renderPage();
    await user.clear(field());
    await user.type(field(), OTHER);
    expect(updateButton()).toBeEnabled();
    expect(screen.queryByText("This URL is already the current manifest source")).toBeNull();

    await user.click(resetUrlButton()!);
    expect(field().value).toBe(DEFAULT);
    expect(resetUrlButton()).toBeNull();
    expect(updateButton()).toBeDisabled();
  });

  test.each([
    ["blank", "   "],
    ["the current source with blanks around it", `  ${DEFAULT} `],
  ])("a field that is %s cannot be submitted", async (_, typed) => {
    const user = renderPage();
    await user.clear(field());
    await user.type(field(), `${typed}{Enter}`);
    expect(updateButton()).toBeDisabled();
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  test("without a manifest there is no current version and any URL may be set", () => {
    renderPage({ source: null });
    expect(screen.queryByText(/Current version:/)).toBeNull();
    expect(updateButton()).toBeEnabled();
  });

  test("while the orchestrator runs, the update and the resets are disabled and both notes say why", () => {
    renderPage({ running: true, source: OTHER });
    expect(updateButton()).toBeDisabled();
    for (const button of resetButtons()) expect(button).toBeDisabled();
    expect(screen.getByText("Stop the orchestrator first to update the manifest")).toBeInTheDocument();
    expect(screen.getByText("Stop the orchestrator to access reset operations")).toBeInTheDocument();
    expect(
      screen.getByText(
        "Stop the orchestrator and all running services. This will terminate all active processes.",
      ),
    ).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Restart Orchestrator" })).toBeEnabled();
    expect(screen.queryByRole("button", { name: "Start Orchestrator" })).toBeNull();
  });

  test("while the manifest loads, only the header and a spinner are shown", () => {
    renderPage();
    act(() => store.setState({ isLoading: { manifest: true } }));
    expect(screen.getByRole("heading", { name: "Settings" })).toBeInTheDocument();
    expect(screen.getByRole("status", { name: "Loading settings" })).toBeInTheDocument();
    expect(screen.queryByText("Manifest Configuration")).toBeNull();
    expect(screen.queryByText("Danger Zone")).toBeNull();
  });
});

describe("the manifest update", () => {
  test.each([
    [false, ["setManifestFromUrl", "listServices"], ["success: Manifest updated successfully"]],
    [
      true,
      [
        "setManifestFromUrl",
        "listServices",
        "stopOrchestrator",
        "getOrchestratorStatus",
        "listServices",
        "startOrchestrator",
        "getOrchestratorStatus",
        "listServices",
      ],
      [
        "success: Manifest updated successfully",
        "info: Restarting orchestrator...",
        "success: Orchestrator restarted",
      ],
    ],
  ])(
    "confirmed with the orchestrator running last seen: %s",
    async (running, expectedCalls, expectedNotes) => {
      const user = renderPage();
      await user.clear(field());
      await user.type(field(), `  ${OTHER}  `);
      await user.click(updateButton());
      expect(within(dialog()).getByText(OTHER)).toBeInTheDocument();
      expect(within(dialog()).getByText(/Current version:/)).toHaveTextContent("Current version: 1.2.0");
      // The orchestrator may have been started while the dialog was open.
      act(() => store.setState({ orchestratorStatus: status(running) }));
      expect(within(dialog()).queryByText("The orchestrator will be restarted automatically.") !== null).toBe(
        running,
      );

      await user.click(within(dialog()).getByRole("button", { name: "Update Manifest" }));
      await vi.waitFor(() => expect(notified).toEqual(expectedNotes));
      expect(calls).toEqual(expectedCalls);
      expect(client.setManifestFromUrl).toHaveBeenCalledWith(OTHER);
      expect(screen.queryByRole("alertdialog")).toBeNull();
      expect(screen.getByText(/Current version:/)).toHaveTextContent("Current version: 2.0.0");
    },
  );

  test.each([
    ["the manifest is refused", "setManifestFromUrl", ["error: Failed to update manifest"]],
    [
      "the restart fails",
      "startOrchestrator",
      [
        "success: Manifest updated successfully",
        "info: Restarting orchestrator...",
        "error: Failed to update manifest",
      ],
    ],
  ])(
    "when %s the sequence ends with the error and the form is usable again",
    async (_, failing, expectedNotes) => {
      const error = new ApiError(400, "Failed to set manifest from URL: Network error: HTTP 404");
      client[failing as "setManifestFromUrl"].mockRejectedValueOnce(error);
      const user = renderPage({ running: true, source: null });
      // Stopped when the dialog opens, running when it is confirmed.
      act(() => store.setState({ orchestratorStatus: status(false) }));
      await user.clear(field());
      await user.type(field(), OTHER);
      await user.click(updateButton());
      act(() => store.setState({ orchestratorStatus: status(true) }));
      await user.click(within(dialog()).getByRole("button", { name: "Update Manifest" }));

      await vi.waitFor(() => expect(notified).toEqual(expectedNotes));
      expect(consoleError).toHaveBeenCalledWith("Failed to update manifest:", error);
      expect(toast.error).toHaveBeenCalledWith("Failed to update manifest", { description: error.message });
      expect(field()).toBeEnabled();
      expect(screen.queryByText("Updating...")).toBeNull();
    },
  );

  test("while it runs, the field is disabled and the button says so", async () => {
    let finish!: (m: Manifest) => void;
    client.setManifestFromUrl.mockImplementationOnce(
      () => new Promise<Manifest>((resolve) => (finish = resolve)),
    );
    const user = renderPage({ source: OTHER });
    await user.click(resetUrlButton()!);
    await user.click(updateButton());
    await user.click(within(dialog()).getByRole("button", { name: "Update Manifest" }));

    expect(field()).toBeDisabled();
    expect(screen.getByRole("button", { name: "Updating..." })).toBeDisabled();
    await act(async () => finish(manifest(DEFAULT)));
    expect(field()).toBeEnabled();
    expect(screen.getByText("This URL is already the current manifest source")).toBeInTheDocument();
  });
});

describe("the orchestrator controls and resets", () => {
  test("the stop dialog counts the services it will terminate", async () => {
    const user = renderPage({ running: true, total: 4, up: 3 });
    await user.click(screen.getByRole("button", { name: "Stop Orchestrator" }));
    expect(
      within(dialog()).getByText("Warning: This will stop the orchestrator and all running services."),
    ).toBeInTheDocument();
    expect(
      within(dialog()).getByText(
        "All 4 services (3 currently running) will be terminated. This action cannot be undone automatically.",
      ),
    ).toBeInTheDocument();
  });

  test("a status without its counts reads as none", async () => {
    const user = renderPage({ running: true });
    act(() => store.setState({ orchestratorStatus: { status: "running" } as OrchestratorStatus }));
    await user.click(screen.getByRole("button", { name: "Stop Orchestrator" }));
    expect(within(dialog()).getByText(/^All 0 services \(0 currently running\)/)).toBeInTheDocument();
  });

  const controls = [
    [
      "Start Orchestrator",
      false,
      "Start Orchestrator?",
      "startOrchestrator",
      "Orchestrator started successfully",
      "Failed to start orchestrator",
    ],
    [
      "Stop Orchestrator",
      true,
      "Stop Orchestrator?",
      "stopOrchestrator",
      "Orchestrator stopped successfully",
      "Failed to stop orchestrator",
    ],
    [
      "Restart Orchestrator",
      true,
      "Restart Orchestrator?",
      "restartOrchestrator",
      "Orchestrator restarted successfully",
      "Failed to restart orchestrator",
    ],
    [
      "Reset Database",
      false,
      "Reset Database?",
      "resetDatabase",
      "Database reset successfully",
      "Failed to reset database",
    ],
    ["Reset Cache", false, "Reset Cache?", "resetCache", "Cache reset successfully", "Failed to reset cache"],
    [
      "Reset All Data",
      false,
      "Reset All Data?",
      "resetData",
      "All data reset successfully",
      "Failed to reset data",
    ],
  ] as const;

  test.each(controls)(
    "%s asks first, then reports its success",
    async (label, running, title, method, success) => {
      const user = renderPage({ running });
      await user.click(screen.getByRole("button", { name: label }));
      expect(within(dialog()).getByRole("heading", { name: title })).toBeInTheDocument();
      expect(client[method]).not.toHaveBeenCalled();
      await user.click(within(dialog()).getByRole("button", { name: label }));
      await vi.waitFor(() => expect(notified).toEqual([`success: ${success}`]));
      expect(client[method]).toHaveBeenCalledTimes(1);
      expect(screen.queryByRole("alertdialog")).toBeNull();
    },
  );

  test.each(controls)(
    "%s refused reports its failure",
    async (label, running, _title, method, _success, failure) => {
      const error = new ApiError(409, "Cannot reset while the orchestrator is running");
      client[method].mockRejectedValueOnce(error);
      const user = renderPage({ running });
      await user.click(screen.getByRole("button", { name: label }));
      await user.click(within(dialog()).getByRole("button", { name: label }));
      await vi.waitFor(() => expect(notified).toEqual([`error: ${failure}`]));
      expect(toast.error).toHaveBeenCalledWith(failure, { description: error.message });
      expect(consoleError).toHaveBeenCalledWith(`${failure}:`, error);
      expect(screen.getByRole("button", { name: label })).toBeEnabled();
    },
  );

  test("cancel closes the dialog without acting", async () => {
    const user = renderPage();
    await user.click(screen.getByRole("button", { name: "Reset All Data" }));
    expect(within(dialog()).getByText("DANGER: This will reset all orchestrator data.")).toBeInTheDocument();
    await user.click(within(dialog()).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(client.resetData).not.toHaveBeenCalled();
    expect(notified).toEqual([]);
  });

  test("a control is disabled while its action runs", async () => {
    let finish!: () => void;
    client.resetCache.mockImplementationOnce(
      () => new Promise<undefined>((resolve) => (finish = () => resolve(undefined))),
    );
    const user = renderPage();
    await user.click(screen.getByRole("button", { name: "Reset Cache" }));
    await user.click(within(dialog()).getByRole("button", { name: "Reset Cache" }));
    expect(screen.getByRole("button", { name: "Reset Cache" })).toBeDisabled();
    await act(async () => finish());
    expect(screen.getByRole("button", { name: "Reset Cache" })).toBeEnabled();
  });
});

test("the back button fetches the dashboard's code on intent and goes home", async () => {
  const user = renderPage();
  const back = screen.getByRole("button", { name: "Back to Dashboard" });
  await user.hover(back);
  expect(loadDashboardPage).toHaveBeenCalled();
  await user.click(back);
  expect(screen.getByText("dashboard here")).toBeInTheDocument();
});
