import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { ApiClient, apiClient } from "../../src/api/client";
import { ApiError } from "../../src/api/error";

const BASE = "http://api.test";
const fetchMock = vi.fn<typeof fetch>();
let client: ApiClient;

beforeEach(() => {
  fetchMock.mockReset();
  vi.stubGlobal("fetch", fetchMock);
  client = new ApiClient(`${BASE}/`);
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status });
}

function text(status: number, body: string): Response {
  return new Response(body, { status });
}

function noContent(): Response {
  return new Response(null, { status: 204 });
}

// A fetch that answers only when its signal aborts, as a hung server would.
function hangUntilAborted(_input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  return new Promise((_resolve, reject) => {
    init?.signal?.addEventListener("abort", () =>
      reject(new DOMException("The operation was aborted.", "AbortError")),
    );
  });
}

async function failure(promise: Promise<unknown>): Promise<ApiError> {
  const error: unknown = await promise.then(
    () => undefined,
    (e: unknown) => e,
  );
  expect(error).toBeInstanceOf(ApiError);
  return error as ApiError;
}

function sentRequest(call = 0) {
  const [url, init] = fetchMock.mock.calls[call];
  return {
    url: String(url),
    method: init?.method,
    headers: init?.headers,
    body: init?.body === undefined ? undefined : JSON.parse(String(init.body)),
  };
}

describe("base URL", () => {
  test.each([
    ["http://api.test/", "http://api.test"],
    ["http://api.test", "http://api.test"],
    ["http://api.test//", "http://api.test/"],
  ])("%s is kept as %s", (given, kept) => {
    expect(new ApiClient(given).baseUrl).toBe(kept);
  });

  test("the shared client talks to the configured API", () => {
    expect(apiClient.baseUrl).toBe("http://localhost:7333");
  });
});

describe("requests", () => {
  const name = "a/b c?d#e";
  const escaped = "a%2Fb%20c%3Fd%23e";

  test.each<[string, (c: ApiClient) => Promise<unknown>, string, string, unknown]>([
    ["getManifest", (c) => c.getManifest(), "GET", "/api/manifest", undefined],
    ["listManifestVersions", (c) => c.listManifestVersions(), "GET", "/api/manifest/history", undefined],
    [
      "setManifest",
      (c) => c.setManifest('{ "version": "2",\n  "services": {} }'),
      "POST",
      "/api/manifest",
      { version: "2", services: {} },
    ],
    [
      "setManifestFromFile",
      (c) => c.setManifestFromFile("/opt/m.json"),
      "POST",
      "/api/manifest/file",
      { path: "/opt/m.json" },
    ],
    [
      "setManifestFromUrl",
      (c) => c.setManifestFromUrl("https://x.test/m.json"),
      "POST",
      "/api/manifest/url",
      { url: "https://x.test/m.json" },
    ],
    ["refreshManifest", (c) => c.refreshManifest(), "POST", "/api/manifest/refresh", undefined],
    ["getServiceOverrides", (c) => c.getServiceOverrides(), "GET", "/api/services/overrides", undefined],
    [
      "setServiceOverrides",
      (c) => c.setServiceOverrides('{"web": {"env": {"A": "1"}}}'),
      "POST",
      "/api/services/overrides",
      { web: { env: { A: "1" } } },
    ],
    [
      "clearServiceOverrides",
      (c) => c.clearServiceOverrides(),
      "DELETE",
      "/api/services/overrides",
      undefined,
    ],
    ["listServices", (c) => c.listServices(), "GET", "/api/services", undefined],
    ["getService", (c) => c.getService(name), "GET", `/api/services/${escaped}`, undefined],
    ["startService", (c) => c.startService(name), "POST", `/api/services/${escaped}/start`, undefined],
    ["stopService", (c) => c.stopService(name), "POST", `/api/services/${escaped}/stop`, undefined],
    ["restartService", (c) => c.restartService(name), "POST", `/api/services/${escaped}/restart`, undefined],
    [
      "getServiceLogs",
      (c) => c.getServiceLogs(name),
      "GET",
      `/api/services/${escaped}/logs?lines=100`,
      undefined,
    ],
    [
      "getServiceLogs 500",
      (c) => c.getServiceLogs(name, 500),
      "GET",
      `/api/services/${escaped}/logs?lines=500`,
      undefined,
    ],
    ["getOrchestratorStatus", (c) => c.getOrchestratorStatus(), "GET", "/api/orchestrator/status", undefined],
    ["startOrchestrator", (c) => c.startOrchestrator(), "POST", "/api/orchestrator/start", undefined],
    ["stopOrchestrator", (c) => c.stopOrchestrator(), "POST", "/api/orchestrator/stop", undefined],
    ["restartOrchestrator", (c) => c.restartOrchestrator(), "POST", "/api/orchestrator/restart", undefined],
    ["resetDatabase", (c) => c.resetDatabase(), "POST", "/api/orchestrator/reset_database", undefined],
    ["resetCache", (c) => c.resetCache(), "POST", "/api/orchestrator/reset_cache", undefined],
    ["resetData", (c) => c.resetData(), "POST", "/api/orchestrator/reset_data", undefined],
  ])("%s sends %s %s once with the JSON headers", async (_op, call, method, path, body) => {
    fetchMock.mockResolvedValue(noContent());
    await call(client);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(sentRequest()).toEqual({
      url: `${BASE}${path}`,
      method,
      headers: { "Content-Type": "application/json", Accept: "application/json" },
      body,
    });
  });

  test.each([
    ["setManifest", (c: ApiClient) => c.setManifest("{version: 1")],
    ["setServiceOverrides", (c: ApiClient) => c.setServiceOverrides("")],
  ])("%s with a text that is not JSON throws before sending", async (_op, call) => {
    await expect(call(client)).rejects.toBeInstanceOf(SyntaxError);
    expect(fetchMock).not.toHaveBeenCalled();
  });
});

describe("answers", () => {
  test.each([200, 201])("a %i answer yields its parsed body", async (status) => {
    const manifest = { version: "1", services: {}, source: "https://x.test/m.json" };
    fetchMock.mockResolvedValue(json(status, manifest));
    await expect(client.setManifestFromUrl("https://x.test/m.json")).resolves.toEqual(manifest);
  });

  test("a 204 answer yields nothing and its body is not read", async () => {
    const read = vi.fn();
    fetchMock.mockResolvedValue({ ok: true, status: 204, json: read, text: read } as unknown as Response);
    await expect(client.startService("web")).resolves.toBeUndefined();
    expect(read).not.toHaveBeenCalled();
  });

  test("an answer clears its time-out", async () => {
    vi.useFakeTimers();
    fetchMock.mockResolvedValue(json(200, { data: [], total: 0 }));
    await client.listServices();
    expect(vi.getTimerCount()).toBe(0);
  });

  const notFound = {
    status: 404,
    message: "Resource not found",
    details: "The requested resource was not found",
  };

  test.each<[string, (c: ApiClient) => Promise<unknown>, () => Response, Partial<ApiError>]>([
    [
      "a known status gives the default details, and keeps the server's error text as the reason",
      (c) => c.setManifestFromUrl("ftp://x.test/m.json"),
      () => json(400, { error: "Only HTTP/HTTPS URLs are allowed" }),
      {
        status: 400,
        message: "Bad request",
        details: "The request is invalid",
        endpoint: "/api/manifest/url",
        reason: "Only HTTP/HTTPS URLs are allowed",
      },
    ],
    [
      "no stored overrides",
      (c) => c.getServiceOverrides(),
      () => json(404, { error: "No service overrides found" }),
      { ...notFound, endpoint: "/api/services/overrides" },
    ],
    [
      "a known status keeps the server's details",
      (c) => c.resetDatabase(),
      () => json(409, { error: "Reset refused", details: "the orchestrator runs" }),
      {
        status: 409,
        message: "Conflict",
        details: "the orchestrator runs",
        endpoint: "/api/orchestrator/reset_database",
      },
    ],
    [
      "a known status without a body",
      (c) => c.getService("web"),
      () => text(503, ""),
      {
        status: 503,
        message: "Service unavailable",
        details: "The service is temporarily unavailable",
        reason: undefined,
      },
    ],
    [
      "a known status with a plain-text body",
      (c) => c.setServiceOverrides("[]"),
      () => text(422, "Failed to deserialize the JSON body into the target type: bad"),
      {
        status: 422,
        message: "Validation error",
        details: "Failed to deserialize the JSON body into the target type: bad",
      },
    ],
    [
      "an unlisted status keeps the server's error text",
      (c) => c.getManifest(),
      () => json(418, { error: "teapot" }),
      { status: 418, message: "teapot", details: undefined, endpoint: "/api/manifest" },
    ],
    [
      "an unlisted status without a body",
      (c) => c.getManifest(),
      () => text(418, ""),
      { status: 418, message: "HTTP 418", details: undefined },
    ],
    [
      "an unlisted status with JSON that is no error body",
      (c) => c.getManifest(),
      () => json(418, { error: 42 }),
      { status: 418, message: "HTTP 418", details: undefined },
    ],
    [
      "an unlisted status with a plain-text body",
      (c) => c.setServiceOverrides("{}"),
      () => text(415, "Content-Type header is required for JSON requests"),
      { status: 415, message: "HTTP 415", details: "Content-Type header is required for JSON requests" },
    ],
    [
      "a body that cannot be read gives the status text",
      (c) => c.listServices(),
      () =>
        ({
          ok: false,
          status: 502,
          statusText: "Bad Gateway",
          text: () => Promise.reject(new TypeError("Load failed")),
        }) as unknown as Response,
      { status: 502, message: "HTTP 502", details: "Bad Gateway", endpoint: "/api/services" },
    ],
  ])("%s", async (_case, call, answer, expected) => {
    fetchMock.mockResolvedValue(answer());
    expect(await failure(call(client))).toMatchObject({ name: "ApiError", ...expected });
  });

  const unreachable = {
    status: 0,
    message: "Network error",
    details: "Failed to connect to the Kelvane service",
  };

  test.each<[string, () => Promise<Response>, Partial<ApiError>]>([
    ["Chromium's unreachable host", () => Promise.reject(new TypeError("Failed to fetch")), unreachable],
    ["WebKit's unreachable host", () => Promise.reject(new TypeError("Load failed")), unreachable],
    ["any error that mentions fetch", () => Promise.reject(new Error("could not fetch")), unreachable],
    [
      "any other error",
      () => Promise.reject(new Error("boom")),
      { status: 500, message: "Unknown error", details: "boom" },
    ],
    [
      "a thrown value that is no error",
      () => Promise.reject("boom"),
      { status: 500, message: "Unknown error", details: "An unknown error occurred" },
    ],
    [
      "a 2xx body that is not JSON",
      () => Promise.resolve(text(200, "<html>")),
      { status: 500, message: "Unknown error" },
    ],
  ])("%s", async (_case, answer, expected) => {
    fetchMock.mockImplementation(answer);
    const error = await failure(client.getService("web"));
    expect(error).toMatchObject({ ...expected, endpoint: "/api/services/web" });
  });

  test("a request unanswered for 10 s times out", async () => {
    vi.useFakeTimers();
    fetchMock.mockImplementation(hangUntilAborted);
    let settled = false;
    const result = failure(client.getService("web")).finally(() => (settled = true));

    await vi.advanceTimersByTimeAsync(9_999);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await result).toMatchObject({
      status: 408,
      message: "Request timeout",
      details: "The request took too long to complete",
      endpoint: "/api/services/web",
    });
  });
});

describe("retries", () => {
  const status = {
    status: "running",
    version: "1.0.0",
    started_at: "2026-01-01T00:00:00Z",
    host: { platform: "linux", arch: "x86_64", lan_ip: "192.0.2.1" },
    manifest_refresh_enabled: true,
  };

  test("the status call tries ten times, 500 ms apart, then throws the last error", async () => {
    vi.useFakeTimers();
    fetchMock.mockRejectedValue(new TypeError("Load failed"));
    let settled = false;
    const result = failure(client.getOrchestratorStatus()).finally(() => (settled = true));

    await vi.advanceTimersByTimeAsync(0);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(4_499);
    expect(fetchMock).toHaveBeenCalledTimes(9);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetchMock).toHaveBeenCalledTimes(10);
    expect(await result).toMatchObject({ status: 0, message: "Network error" });
  });

  test("the status call returns the first success, whatever failed before", async () => {
    vi.useFakeTimers();
    fetchMock
      .mockResolvedValueOnce(json(500, { error: "Failed to get status: x" }))
      .mockRejectedValueOnce(new TypeError("Failed to fetch"))
      .mockResolvedValueOnce(json(200, status));
    const result = client.getOrchestratorStatus();

    await vi.advanceTimersByTimeAsync(1_000);
    await expect(result).resolves.toEqual(status);
    expect(fetchMock).toHaveBeenCalledTimes(3);
  });

  test.each([
    ["listServices", (c: ApiClient) => c.listServices()],
    ["getService", (c: ApiClient) => c.getService("web")],
    ["startOrchestrator", (c: ApiClient) => c.startOrchestrator()],
  ])("%s fails after one attempt", async (_op, call) => {
    vi.useFakeTimers();
    fetchMock.mockRejectedValue(new TypeError("Failed to fetch"));
    expect(await failure(call(client))).toMatchObject({ status: 0 });
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(0);
  });
});
