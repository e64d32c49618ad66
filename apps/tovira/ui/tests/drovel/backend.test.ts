import { afterEach, describe, expect, test, vi } from "vitest";
import { backendBase, listOrganizations, registerInstallation, signIn } from "../../src/drovel/backend";

const API = "https://api.example.test";
const json = (body: unknown, status = 200, statusText = "") =>
  new Response(JSON.stringify(body), { status, statusText, headers: { "Content-Type": "application/json" } });

let fetch: ReturnType<typeof vi.fn>;
function answer(response: Response | (() => Response)) {
  fetch = vi.fn(async () => (typeof response === "function" ? response() : response));
  vi.stubGlobal("fetch", fetch);
}

afterEach(() => vi.unstubAllGlobals());

describe("sign in", () => {
  test("posts the credentials as JSON and returns the user and the token", async () => {
    answer(json({ user: { id: "u1", email: "a@b.c", name: "Ann", extra: 1 }, token: "tok" }));
    await expect(signIn(`${API}/`, "a@b.c", "pw d")).resolves.toEqual({
      user: { id: "u1", email: "a@b.c", name: "Ann" },
      token: "tok",
    });
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe(`${API}/auth/sign-in/email`);
    expect(init.method).toBe("POST");
    expect(init.headers).toEqual({ "Content-Type": "application/json", Accept: "application/json" });
    expect(JSON.parse(init.body)).toEqual({ email: "a@b.c", password: "pw d" });
  });

  test.each<[string, () => Response, string]>([
    [
      "401 with a message",
      () => json({ message: "Invalid email or password", error: "x" }, 401, "Unauthorized"),
      "Invalid email or password",
    ],
    [
      "401 with only an error",
      () => json({ error: "Bad credentials" }, 401, "Unauthorized"),
      "Bad credentials",
    ],
    ["401 with neither", () => json({ code: 7 }, 401, "Unauthorized"), "Authentication failed"],
    [
      "401 that is not JSON",
      () => new Response("<html>", { status: 401, statusText: "Unauthorized" }),
      "Unauthorized",
    ],
    [
      "502 that is not JSON, no status text",
      () => new Response("", { status: 502 }),
      "Authentication failed",
    ],
    [
      "an answer without user.id",
      () => json({ user: { email: "a@b.c" }, token: "t" }),
      "Invalid authentication response",
    ],
    ["an answer that is not JSON", () => new Response("ok"), "Invalid authentication response"],
    ["an answer without a token", () => json({ user: { id: "u1" } }), "Authentication token not received"],
  ])("%s", async (_, response, message) => {
    answer(response);
    await expect(signIn(API, "a@b.c", "pw")).rejects.toThrow(new Error(message));
  });
});

describe("the API server must keep credentials private", () => {
  test.each([
    ["https://api.example.test", API],
    ["  https://api.example.test/ ", API],
    ["http://localhost:3000", "http://localhost:3000"],
    ["http://127.0.0.1:3000", "http://127.0.0.1:3000"],
    ["http://127.8.9.10", "http://127.8.9.10"],
    ["http://[::1]:8080", "http://[::1]:8080"],
  ])("%s is accepted", (url, base) => {
    expect(backendBase(url)).toBe(base);
  });

  test.each([
    ["http://api.example.test", "The API server must use https"],
    ["http://192.168.1.5:3000", "The API server must use https"],
    ["http://localhost.evil.test", "The API server must use https"],
    ["ftp://api.example.test", "The API server must use https"],
    ["api.example.test", "The API server is not a valid URL"],
  ])("%s is refused before any request", async (url, message) => {
    answer(json({}));
    await expect(signIn(url, "a@b.c", "pw")).rejects.toThrow(new Error(message));
    await expect(listOrganizations(url, "u1", "tok")).rejects.toThrow(new Error(message));
    await expect(registerInstallation(url, "o1", "tok")).rejects.toThrow(new Error(message));
    expect(fetch).not.toHaveBeenCalled();
  });
});

describe("organisations", () => {
  test("asks with the encoded user id and the token, and keeps entries with an organisation", async () => {
    const acme = { id: "o1", name: "Acme", type: "clinic", description: null, picUrl: null };
    answer(json({ data: [{ organization: acme }, { organization: null }, { organization: "o2" }, {}, 3] }));
    await expect(listOrganizations(API, "u 1&x=2", "tok")).resolves.toEqual([acme]);
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe(`${API}/organization-members?uid=u%201%26x%3D2&$expand=organization`);
    expect(init.headers).toEqual({ "Content-Type": "application/json", Authorization: "Bearer tok" });
    expect(init.method ?? "GET").toBe("GET");
  });

  test("a body without a data list is no organisation; a refusal names its status text", async () => {
    answer(json({ items: [] }));
    await expect(listOrganizations(API, "u1", "tok")).resolves.toEqual([]);
    answer(json({ message: "no" }, 403, "Forbidden"));
    await expect(listOrganizations(API, "u1", "tok")).rejects.toThrow(
      new Error("Failed to fetch organizations: Forbidden"),
    );
  });
});

describe("registration", () => {
  test("posts the organisation with the token and returns the registration", async () => {
    answer(json({ id: "reg-1", organization: "o1", createdAt: "x" }, 201));
    await expect(registerInstallation(API, "o1", "tok")).resolves.toEqual({
      id: "reg-1",
      organization: "o1",
    });
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe(`${API}/system-toviras`);
    expect(init.method).toBe("POST");
    expect(init.headers).toEqual({ "Content-Type": "application/json", Authorization: "Bearer tok" });
    expect(JSON.parse(init.body)).toEqual({ organization: "o1" });
  });

  test.each<[string, () => Response, string]>([
    ["a refusal with a message", () => json({ message: "Quota reached" }, 403, "Forbidden"), "Quota reached"],
    [
      "a refusal with neither text",
      () => json({}, 500, "Internal Server Error"),
      "Failed to create tovira client",
    ],
    [
      "a refusal that is not JSON",
      () => new Response("x", { status: 500, statusText: "Internal Server Error" }),
      "Internal Server Error",
    ],
    ["an answer without an id", () => json({ organization: "o1" }), "Invalid tovira client response"],
    ["an answer without its organisation", () => json({ id: "r" }), "Invalid tovira client response"],
  ])("%s", async (_, response, message) => {
    answer(response);
    await expect(registerInstallation(API, "o1", "tok")).rejects.toThrow(new Error(message));
  });
});
