import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ApiError } from "../../src/api/error";
import type { OrchestratorStatus, ServiceInstance } from "../../src/api/types";
import { createAppStore, type StoreClient } from "../../src/store/appStore";
import { describeError, toErrorInfo } from "../../src/store/errorInfo";

const status = (running: boolean) =>
  ({ status: running ? "running" : "stopped" }) as unknown as OrchestratorStatus;
const service = (name: string, state = "Running") =>
  ({ name, status: { state } }) as unknown as ServiceInstance;
const page = <T>(data: T[]) => ({ data, total: data.length });
const unreachable = () =>
  new ApiError(0, "Network error", "Failed to connect to the Kelvane service", "/api/orchestrator/status");

function fakeClient(): { [K in keyof StoreClient]: ReturnType<typeof vi.fn> } {
  return {
    getManifest: vi.fn().mockResolvedValue({ version: "1" }),
    listManifestVersions: vi.fn().mockResolvedValue(page([{ version: "1" }])),
    setManifest: vi.fn().mockResolvedValue({ version: "j" }),
    setManifestFromFile: vi.fn().mockResolvedValue({ version: "f" }),
    setManifestFromUrl: vi.fn().mockResolvedValue({ version: "u" }),
    refreshManifest: vi.fn().mockResolvedValue({ version: "r" }),
    getServiceOverrides: vi.fn().mockResolvedValue({ web: { env: { A: "1" } } }),
    setServiceOverrides: vi.fn().mockResolvedValue(undefined),
    clearServiceOverrides: vi.fn().mockResolvedValue(undefined),
    listServices: vi.fn().mockResolvedValue(page([service("web")])),
    startService: vi.fn().mockResolvedValue(undefined),
    stopService: vi.fn().mockResolvedValue(undefined),
    restartService: vi.fn().mockResolvedValue(undefined),
    getServiceLogs: vi.fn().mockResolvedValue(page([{ line: "hello" }])),
    getOrchestratorStatus: vi.fn().mockResolvedValue(status(true)),
    startOrchestrator: vi.fn().mockResolvedValue(undefined),
    stopOrchestrator: vi.fn().mockResolvedValue(undefined),
    restartOrchestrator: vi.fn().mockResolvedValue(undefined),
    resetDatabase: vi.fn().mockResolvedValue(undefined),
    resetCache: vi.fn().mockResolvedValue(undefined),
    resetData: vi.fn().mockResolvedValue(undefined),
  };
}

let client: ReturnType<typeof fakeClient>;
let store: ReturnType<typeof createAppStore>;
let consoleError: ReturnType<typeof vi.spyOn>;
let consoleLog: ReturnType<typeof vi.spyOn>;
let consoleWarn: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers();
  client = fakeClient();
  store = createAppStore(client as unknown as StoreClient);
  consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
  consoleLog = vi.spyOn(console, "log").mockImplementation(() => {});
  consoleWarn = vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(() => {
  store.getState().cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("initialisation and polling", () => {
  test("loads everything, then polls status and services every 2 s without loading flags", async () => {
    await store.getState().initialize();
    const s = store.getState();
    expect(s.connectionState).toBe("connected");
    expect(s.manifest).toEqual({ version: "1" });
    expect(s.services).toEqual([service("web")]);
    expect(s.serviceOverrides).toEqual({ web: { env: { A: "1" } } });
    expect(s.polling()).toBe(true);
    expect(consoleLog).toHaveBeenCalledWith("Initializing app store...");

    const loadingSeen: unknown[] = [];
    store.subscribe((state) => loadingSeen.push(state.isLoading.services));
    await vi.advanceTimersByTimeAsync(2000 * 3);
    expect(client.getOrchestratorStatus).toHaveBeenCalledTimes(4);
    expect(client.listServices).toHaveBeenCalledTimes(4);
    expect(client.getManifest).toHaveBeenCalledTimes(1);
    expect(loadingSeen.every((v) => v === false)).toBe(true);

    store.getState().cleanup();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(client.getOrchestratorStatus).toHaveBeenCalledTimes(4);
    expect(store.getState().polling()).toBe(false);
  });

  test("a second initialisation warns, and one still in flight is not doubled", async () => {
    const first = store.getState().initialize();
    const second = store.getState().initialize();
    await Promise.all([first, second]);
    await store.getState().initialize();
    expect(consoleWarn).toHaveBeenCalledWith("Store already initialized");
    await vi.advanceTimersByTimeAsync(2000);
    expect(client.getOrchestratorStatus).toHaveBeenCalledTimes(2);
  });

  test("a poll with unchanged data keeps the stored references and still marks the connection", async () => {
    await store.getState().initialize();
    const before = store.getState();
    store.setState({
      connectionState: "waiting",
      errors: { orchestrator: toErrorInfo(new Error("x")) },
    });
    await vi.advanceTimersByTimeAsync(2000);
    const after = store.getState();
    expect(after.orchestratorStatus).toBe(before.orchestratorStatus);
    expect(after.services).toBe(before.services);
    expect(after.connectionState).toBe("connected");
    expect(after.errors.orchestrator).toBeNull();

    client.listServices.mockResolvedValue(page([service("web", "Stopped")]));
    await vi.advanceTimersByTimeAsync(2000);
    expect(store.getState().services).toEqual([service("web", "Stopped")]);
  });

  test("overrides answering 404 are nothing stored, not an error", async () => {
    client.getServiceOverrides.mockRejectedValue(
      new ApiError(404, "Resource not found", "x", "/api/services/overrides"),
    );
    await store.getState().fetchServiceOverrides();
    expect(store.getState().serviceOverrides).toBeNull();
    expect(store.getState().errors.serviceOverrides ?? null).toBeNull();
    expect(consoleLog).toHaveBeenCalledWith("No service overrides found (404) - this is expected");
    expect(consoleError).not.toHaveBeenCalled();
  });

  test("a failed manifest fetch keeps the previous manifest and records the error", async () => {
    await store.getState().fetchManifest();
    client.getManifest.mockRejectedValue(
      new ApiError(500, "Server error", "Internal server error", "/api/manifest"),
    );
    await store.getState().fetchManifest();
    expect(store.getState().manifest).toEqual({ version: "1" });
    expect(store.getState().errors.manifest?.status).toBe(500);
    expect(consoleError).toHaveBeenCalledWith("Failed to fetch manifest:", expect.any(ApiError));
  });

  test("while no manifest is stored the poll asks for one, quietly, until one appears", async () => {
    const none = () => new ApiError(404, "Resource not found", "x", "/api/manifest");
    client.getManifest.mockRejectedValue(none());
    await store.getState().initialize();
    const firstError = store.getState().errors.manifest;
    expect(firstError?.status).toBe(404);
    consoleError.mockClear();

    await vi.advanceTimersByTimeAsync(2000 * 2);
    expect(client.getManifest).toHaveBeenCalledTimes(3);
    // The same 404 again is no news: the recorded error (and the page's effects) stay put.
    expect(store.getState().errors.manifest).toBe(firstError);
    expect(store.getState().isLoading.manifest).toBe(false);
    expect(consoleError).not.toHaveBeenCalled();

    client.getManifest.mockResolvedValue({ version: "7" });
    await vi.advanceTimersByTimeAsync(2000);
    expect(store.getState().manifest).toEqual({ version: "7" });
    expect(store.getState().errors.manifest ?? null).toBeNull();
    await vi.advanceTimersByTimeAsync(2000 * 3);
    expect(client.getManifest).toHaveBeenCalledTimes(4);
  });
});

describe("connection back-off", () => {
  test("an unreachable API waits 1, 2, 4, 8, 16 s, then gives up until a poll succeeds", async () => {
    client.getOrchestratorStatus.mockRejectedValue(unreachable());
    await store.getState().initialize();
    let s = store.getState();
    expect(s).toMatchObject({ connectionState: "waiting", retryCount: 1, nextRetryIn: 1 });
    expect(s.lastError).toBe("Network error");

    await vi.advanceTimersByTimeAsync(1000);
    expect(store.getState()).toMatchObject({ connectionState: "connecting", nextRetryIn: 0 });
    expect(consoleWarn).toHaveBeenCalledWith("Store already initialized");

    const delays: number[] = [];
    for (let attempt = 2; attempt <= 5; attempt++) {
      await store.getState().fetchOrchestratorStatus(false);
      s = store.getState();
      expect(s.retryCount).toBe(attempt);
      delays.push(s.nextRetryIn);
    }
    expect(delays).toEqual([2, 4, 8, 16]);
    expect(store.getState().connectionState).toBe("waiting");

    await store.getState().fetchOrchestratorStatus(false);
    expect(store.getState()).toMatchObject({ connectionState: "error", retryCount: 5 });

    client.getOrchestratorStatus.mockResolvedValue(status(true));
    await store.getState().fetchOrchestratorStatus(false);
    expect(store.getState()).toMatchObject({ connectionState: "connected", retryCount: 5, lastError: null });
  });

  test.each([
    ["a server error", new ApiError(500, "Server error", "Internal server error")],
    ["a time-out", new ApiError(408, "Request timeout", "The request took too long to complete")],
    // Reachability is the client's status, never the words of a message.
    ["an answer that speaks of a connection", new ApiError(502, "Upstream connection failed to fetch")],
  ])("%s leaves a connected interface connected", async (_, error) => {
    await store.getState().initialize();
    client.getOrchestratorStatus.mockRejectedValue(error);
    await store.getState().fetchOrchestratorStatus(false);
    expect(store.getState()).toMatchObject({
      connectionState: "connected",
      retryCount: 0,
      lastError: error.message,
    });
    expect(store.getState().errors.orchestrator?.status).toBe(error.status);
  });

  test("resetConnectionState stops the countdown", async () => {
    client.getOrchestratorStatus.mockRejectedValue(unreachable());
    await store.getState().fetchOrchestratorStatus();
    store.getState().resetConnectionState();
    await vi.advanceTimersByTimeAsync(5000);
    expect(store.getState()).toMatchObject({
      connectionState: "connecting",
      retryCount: 0,
      nextRetryIn: 0,
      lastError: null,
    });
    expect(client.getManifest).not.toHaveBeenCalled();
  });
});

describe("actions", () => {
  test("a manifest action stores the answer, refetches the services and clears its error", async () => {
    client.setManifestFromUrl.mockRejectedValueOnce(
      new ApiError(400, "Bad request", "The request is invalid"),
    );
    await expect(store.getState().setManifestFromUrl("https://x/m.json")).rejects.toBeInstanceOf(ApiError);
    expect(store.getState().errors.manifestUpdate?.status).toBe(400);
    expect(store.getState().isLoading.manifestUpdate).toBe(false);
    expect(consoleError).toHaveBeenCalledWith("Failed to set manifest from URL:", expect.any(ApiError));
    expect(client.listServices).not.toHaveBeenCalled();

    await store.getState().setManifestFromUrl("https://x/m.json");
    expect(client.setManifestFromUrl).toHaveBeenLastCalledWith("https://x/m.json");
    expect(store.getState().manifest).toEqual({ version: "u" });
    expect(store.getState().errors.manifestUpdate).toBeNull();
    expect(client.listServices).toHaveBeenCalledTimes(1);
  });

  test("a service action is busy under its own key and refetches only after success", async () => {
    let finish!: () => void;
    client.restartService.mockReturnValue(new Promise<void>((resolve) => (finish = resolve)));
    const pending = store.getState().restartService("web");
    expect(store.getState().isLoading["service-web"]).toBe(true);
    finish();
    await pending;
    expect(store.getState().isLoading["service-web"]).toBe(false);
    expect(client.listServices).toHaveBeenCalledTimes(1);

    client.stopService.mockRejectedValue(new ApiError(409, "Conflict"));
    await expect(store.getState().stopService("web")).rejects.toBeInstanceOf(ApiError);
    expect(consoleError).toHaveBeenCalledWith("Failed to stop service web:", expect.any(ApiError));
    expect(client.listServices).toHaveBeenCalledTimes(1);
  });

  test("the resets refetch what they may have changed, in order", async () => {
    const order: string[] = [];
    for (const name of [
      "getOrchestratorStatus",
      "listServices",
      "getManifest",
      "getServiceOverrides",
    ] as const) {
      client[name].mockImplementation(async () => {
        order.push(name);
        return name === "listServices" ? page([]) : {};
      });
    }
    await store.getState().resetDatabase();
    expect(order).toEqual(["getOrchestratorStatus", "listServices", "getManifest", "getServiceOverrides"]);
    order.length = 0;
    await store.getState().resetCache();
    expect(order).toEqual(["getOrchestratorStatus", "listServices"]);
  });

  test("overrides are written as JSON and read back; logs are returned, not stored", async () => {
    await store.getState().updateServiceOverrides({ web: { env: { B: "2" } } } as never);
    expect(client.setServiceOverrides).toHaveBeenCalledWith('{"web":{"env":{"B":"2"}}}');
    expect(store.getState().serviceOverrides).toEqual({ web: { env: { A: "1" } } });

    await store.getState().clearServiceOverrides();
    expect(store.getState().serviceOverrides).toBeNull();

    await expect(store.getState().fetchServiceLogs("web")).resolves.toEqual([{ line: "hello" }]);
    expect(client.getServiceLogs).toHaveBeenCalledWith("web", 100);
    client.getServiceLogs.mockRejectedValue(new Error("boom"));
    await expect(store.getState().fetchServiceLogs("web", 5)).rejects.toThrow("boom");
    expect(consoleError).toHaveBeenCalledWith("Failed to fetch logs for web:", expect.any(Error));
  });
});

test.each([
  [
    new ApiError(404, "Resource not found", "gone", "/api/x"),
    { message: "Resource not found", status: 404, details: "gone", endpoint: "/api/x" },
  ],
  [new Error("plain"), { message: "plain" }],
  ["text", { message: "text" }],
  [42, { message: "Unknown error" }],
  [null, { message: "Unknown error" }],
])("toErrorInfo(%o)", (thrown, expected) => {
  vi.setSystemTime(1234);
  const info = toErrorInfo(thrown);
  expect(info).toMatchObject({ ...expected, timestamp: 1234 });
  if (!(thrown instanceof ApiError)) expect(info.status).toBeUndefined();
});

test.each([
  [
    new ApiError(
      400,
      "Bad request",
      "The request is invalid",
      "/api/manifest/url",
      "Failed to set manifest from URL: no host",
    ),
    "Failed to set manifest from URL: no host",
  ],
  [
    new ApiError(0, "Network error", "Failed to connect to the Kelvane service"),
    "Network error: Failed to connect to the Kelvane service",
  ],
  [new ApiError(418, "teapot"), "teapot"],
  [new Error("plain"), "plain"],
])("describeError(%o) is %j", (thrown, expected) => {
  expect(describeError(thrown)).toBe(expected);
});
