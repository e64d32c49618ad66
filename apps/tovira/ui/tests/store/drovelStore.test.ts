import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ApiError } from "../../src/api/error";
import type { ServiceInstance } from "../../src/api/types";
import { createAppStore, type StoreClient } from "../../src/store/appStore";

const drovel = (state: string, port: number | null = 9120) =>
  ({ name: "drovel", status: { state, port } }) as unknown as ServiceInstance;
const STATUS = { connection: { state: "connected", lastError: null } };

let store: ReturnType<typeof createAppStore>;
let client: { getServiceOverrides: ReturnType<typeof vi.fn> };
let fetch: ReturnType<typeof vi.fn>;
let consoleError: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers({ now: Date.parse("2026-12-26T12:00:00Z") });
  client = { getServiceOverrides: vi.fn() };
  store = createAppStore(client as unknown as StoreClient);
  fetch = vi.fn(async () => new Response(JSON.stringify(STATUS)));
  vi.stubGlobal("fetch", fetch);
  consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "log").mockImplementation(() => {});
});

afterEach(() => {
  store.getState().cleanup();
  vi.unstubAllGlobals();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("fetchDrovelStatus", () => {
  test.each<[string, ServiceInstance[], string]>([
    ["no drovel", [], "Drovel service not found"],
    ["drovel stopped", [drovel("Stopped")], "Drovel service not running"],
    ["drovel running without a port", [drovel("Running", null)], "Drovel service not running"],
  ])("%s: no request, an error and a stamp", async (_, services, message) => {
    store.setState({ services });
    await store.getState().fetchDrovelStatus();
    expect(fetch).not.toHaveBeenCalled();
    expect(store.getState()).toMatchObject({ drovelStatusError: message, drovelStatusLastFetch: Date.now() });
  });

  test("a running drovel is asked on localhost at its port; a failure keeps the last document", async () => {
    store.setState({ services: [drovel("Running")], drovelStatusError: "old" });
    await store.getState().fetchDrovelStatus();
    expect(fetch.mock.calls[0][0]).toBe("http://localhost:9120/status");
    expect(store.getState()).toMatchObject({ drovelStatus: STATUS, drovelStatusError: null });

    fetch.mockResolvedValueOnce(new Response("", { status: 500, statusText: "Internal Server Error" }));
    vi.setSystemTime(Date.now() + 5000);
    await store.getState().fetchDrovelStatus();
    expect(store.getState()).toMatchObject({
      drovelStatus: STATUS,
      drovelStatusError: "HTTP 500: Internal Server Error",
      drovelStatusLastFetch: Date.now(),
    });
    expect(consoleError).toHaveBeenCalledWith("Failed to fetch drovel status:", expect.any(Error));

    fetch.mockRejectedValueOnce(new Error(""));
    await store.getState().fetchDrovelStatus();
    expect(store.getState().drovelStatusError).toBe("Failed to fetch status");
  });

  test("no answer within 3 s records the timeout", async () => {
    store.setState({ services: [drovel("Running")] });
    fetch.mockImplementationOnce(
      (_url: string, init: RequestInit) =>
        new Promise((_, reject) =>
          init.signal!.addEventListener("abort", () => reject(new Error("aborted"))),
        ),
    );
    const done = store.getState().fetchDrovelStatus();
    await vi.advanceTimersByTimeAsync(3000);
    await done;
    expect(store.getState().drovelStatusError).toBe("Timeout fetching drovel status (3s)");
  });
});

describe("drovel polling", () => {
  test("fetches at once, then every 3 s, until stopped; a second start replaces the first", async () => {
    store.setState({ services: [drovel("Running")] });
    store.getState().startDrovelPolling();
    await vi.advanceTimersByTimeAsync(0);
    expect(fetch).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(3000 * 2);
    expect(fetch).toHaveBeenCalledTimes(3);

    store.getState().startDrovelPolling();
    await vi.advanceTimersByTimeAsync(3000);
    expect(fetch).toHaveBeenCalledTimes(5);

    store.getState().stopDrovelPolling();
    expect(store.getState().drovelPolling()).toBe(false);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(fetch).toHaveBeenCalledTimes(5);
    store.getState().stopDrovelPolling();
  });

  test("cleanup stops the poll", async () => {
    store.setState({ services: [drovel("Running")] });
    store.getState().startDrovelPolling();
    store.getState().cleanup();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(fetch).toHaveBeenCalledTimes(1);
  });
});

describe("reloadServiceOverrides", () => {
  test("returns and stores the document as it is now; 404 is none stored", async () => {
    client.getServiceOverrides.mockResolvedValueOnce({ web: {} });
    await expect(store.getState().reloadServiceOverrides()).resolves.toEqual({ web: {} });
    expect(store.getState().serviceOverrides).toEqual({ web: {} });

    client.getServiceOverrides.mockRejectedValueOnce(new ApiError(404, "Resource not found"));
    await expect(store.getState().reloadServiceOverrides()).resolves.toBeNull();
    expect(store.getState().serviceOverrides).toBeNull();
    expect(store.getState().errors.serviceOverrides ?? null).toBeNull();
  });

  test("any other failure is thrown, not passed off as an empty document", async () => {
    store.setState({ serviceOverrides: { web: {} } });
    const failure = new ApiError(500, "Server error");
    client.getServiceOverrides.mockRejectedValueOnce(failure);
    await expect(store.getState().reloadServiceOverrides()).rejects.toBe(failure);
    expect(store.getState().serviceOverrides).toEqual({ web: {} });
    expect(store.getState().errors.serviceOverrides).toMatchObject({ status: 500 });
    expect(consoleError).toHaveBeenCalledWith("Failed to fetch service overrides:", failure);
  });
});
