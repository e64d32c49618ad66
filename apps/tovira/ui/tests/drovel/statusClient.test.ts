import { afterEach, expect, test, vi } from "vitest";
import { DrovelStatusClient } from "../../src/drovel/statusClient";

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

test("asks GET /status for JSON and returns the document", async () => {
  const fetch = vi
    .fn()
    .mockResolvedValue(new Response('{"connection":{"state":"connected"}}', { status: 200 }));
  vi.stubGlobal("fetch", fetch);
  const client = new DrovelStatusClient("localhost", 9120);
  expect(client.baseUrl).toBe("http://localhost:9120");
  await expect(client.getStatus()).resolves.toEqual({ connection: { state: "connected" } });
  const [url, init] = fetch.mock.calls[0];
  expect(url).toBe("http://localhost:9120/status");
  expect(init.headers).toEqual({ Accept: "application/json" });
  expect(init.signal).toBeInstanceOf(AbortSignal);
});

test.each<[string, () => Promise<Response>, string]>([
  [
    "a refused answer",
    async () => new Response("nope", { status: 503, statusText: "Service Unavailable" }),
    "HTTP 503: Service Unavailable",
  ],
  ["a network failure", () => Promise.reject(new TypeError("Failed to fetch")), "Failed to fetch"],
  ["a thrown non-error", () => Promise.reject("weird"), "Unknown error fetching drovel status"],
])("%s fails with its text", async (_, answer, message) => {
  vi.stubGlobal("fetch", vi.fn(answer));
  await expect(new DrovelStatusClient("localhost", 1).getStatus()).rejects.toMatchObject({ message });
});

test("no answer within 3 s aborts with the timeout text", async () => {
  vi.useFakeTimers();
  let signal: AbortSignal | undefined;
  vi.stubGlobal(
    "fetch",
    vi.fn((_url: string, init: RequestInit) => {
      signal = init.signal!;
      return new Promise((_, reject) =>
        signal!.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))),
      );
    }),
  );
  const settled = expect(new DrovelStatusClient("localhost", 1).getStatus()).rejects.toThrow(
    new Error("Timeout fetching drovel status (3s)"),
  );
  await vi.advanceTimersByTimeAsync(2999);
  expect(signal!.aborted).toBe(false);
  await vi.advanceTimersByTimeAsync(1);
  await settled;
});
