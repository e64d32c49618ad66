import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { inspect } from "node:util";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { initialState, useAppStore } from "../../src/store/appStore";
import { settings } from "./fakeConfig";

vi.mock("../../src/config", () => import("./fakeConfig"));
const toast = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn(), info: vi.fn() }));
vi.mock("sonner", () => ({ toast }));

import { DrovelSetupDialog, NO_FIELD_KEY } from "../../src/components/DrovelSetupDialog";

const KEY = settings.key;
const API = "https://api.example.test";
const KELVANE = "http://localhost:7333/api";
const PASSWORD = "s3cret pass";
const TOKEN = "tok-XYZ-123";
const ACME = { id: "org-1", name: "Acme Clinic", type: "clinic", description: "Main site", picUrl: null };
const BETA = {
  id: "org-2",
  name: "Beta Labs",
  type: "lab",
  description: null,
  picUrl: "https://img.test/b.png",
};

const json = (body: unknown, status = 200, statusText = "") =>
  new Response(body === undefined ? null : JSON.stringify(body), { status, statusText });

interface Call {
  method: string;
  url: string;
  body: unknown;
  headers: Record<string, string>;
}
type Handler = (call: Call, init: RequestInit) => Response | Promise<Response>;

let routes: Map<string, Handler>;
let calls: Call[];
let storedOverrides: unknown;
let consoleLines: unknown[][];

function route(key: string, handler: Handler) {
  routes.set(key, handler);
}

beforeEach(() => {
  settings.key = KEY;
  calls = [];
  consoleLines = [];
  storedOverrides = { web: { env: { PORT: "1" } } };
  routes = new Map();
  route(`POST ${API}/auth/sign-in/email`, () =>
    json({ user: { id: "user 1", email: "ann@example.com", name: "Ann" }, token: TOKEN }),
  );
  route(`GET ${API}/organization-members`, () => json({ data: [{ organization: ACME }] }));
  route(`POST ${API}/system-toviras`, () => json({ id: "reg-9", organization: "org-1" }, 201));
  route(`GET ${KELVANE}/services/overrides`, () =>
    storedOverrides ? json(storedOverrides) : json({ error: "No service overrides found" }, 404),
  );
  route(`POST ${KELVANE}/services/overrides`, (call) => {
    storedOverrides = call.body;
    return new Response(null, { status: 204 });
  });
  route(`POST ${KELVANE}/services/drovel/restart`, () => new Response(null, { status: 204 }));
  route(`GET ${KELVANE}/services`, () => json({ data: [], total: 0 }));
  vi.stubGlobal(
    "fetch",
    vi.fn(async (input: string, init: RequestInit = {}) => {
      const call: Call = {
        method: init.method ?? "GET",
        url: String(input),
        body: typeof init.body === "string" ? JSON.parse(init.body) : undefined,
        headers: (init.headers ?? {}) as Record<string, string>,
      };
      calls.push(call);
      const handler = routes.get(`${call.method} ${call.url.split("?")[0]}`);
      return handler ? handler(call, init) : json({ error: "no route" }, 404);
    }),
  );
  for (const level of ["log", "info", "warn", "error", "debug"] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void consoleLines.push(args));
  }
  useAppStore.setState({ ...initialState, serviceOverrides: { web: { env: { PORT: "1" } } } });
});

afterEach(() => {
  // Nothing the user typed or the back end sent may reach the console.
  const printed = consoleLines.map((args) => args.map((a) => inspect(a, { depth: 10 })).join(" ")).join("\n");
  for (const secret of [KEY, PASSWORD, TOKEN]) expect(printed).not.toContain(secret);
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  toast.success.mockReset();
  toast.error.mockReset();
});

function Harness({ onSuccess = () => {} }: { onSuccess?: () => void }) {
  const [open, setOpen] = useState(true);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Reopen
      </button>
      <DrovelSetupDialog open={open} onOpenChange={setOpen} onSuccess={onSuccess} />
    </>
  );
}

function setup(onSuccess?: () => void) {
  const user = userEvent.setup();
  render(<Harness onSuccess={onSuccess} />);
  return user;
}

async function signInAs(user: ReturnType<typeof userEvent.setup>, email = "ann@example.com") {
  await user.type(screen.getByLabelText(/^Email/), email);
  await user.type(screen.getByLabelText(/^Password/), PASSWORD);
  await user.click(screen.getByRole("button", { name: "Sign In" }));
}

const backendCalls = () => calls.filter((c) => c.url.startsWith(API));

describe("login", () => {
  test("opens on the login step with the e-mail field focused and the servers filled in", async () => {
    const user = setup();
    expect(screen.getByRole("heading", { name: "Sign In" })).toBeInTheDocument();
    expect(screen.getByText("Sign in to configure sync for this device")).toBeInTheDocument();
    expect(screen.getByLabelText(/^Email/)).toHaveFocus();
    expect(screen.getByPlaceholderText("Enter your password")).toHaveAttribute("type", "password");
    await user.click(screen.getByRole("button", { name: "Show password" }));
    expect(screen.getByPlaceholderText("Enter your password")).toHaveAttribute("type", "text");
    await user.click(screen.getByRole("button", { name: "Advanced" }));
    expect(screen.getByLabelText("API Server")).toHaveValue(API);
    expect(screen.getByLabelText("Sync Server")).toHaveValue("https://sync.example.test");
    expect(screen.getByText("Auto-derived from API server")).toBeInTheDocument();
  });

  test.each([
    ["", "", ["Email is required", "Password is required"]],
    ["   ", "x", ["Email is required"]],
    ["ann@example", "x", ["Please enter a valid email address"]],
    ["ann@@example.com", "x", ["Please enter a valid email address"]],
    ["an n@example.com", "x", ["Please enter a valid email address"]],
    ["ann@example.com", "", ["Password is required"]],
  ])("e-mail %j and password %j: %j, nothing sent", async (email, password, messages) => {
    const user = setup();
    if (email) await user.type(screen.getByLabelText(/^Email/), email);
    if (password) await user.type(screen.getByLabelText(/^Password/), password);
    await user.click(screen.getByRole("button", { name: "Sign In" }));
    for (const message of messages) expect(screen.getByText(message)).toBeInTheDocument();
    expect(calls).toEqual([]);
  });

  test("a message goes when its field is edited", async () => {
    const user = setup();
    await user.click(screen.getByRole("button", { name: "Sign In" }));
    await user.type(screen.getByLabelText(/^Email/), "a");
    expect(screen.queryByText("Email is required")).toBeNull();
    expect(screen.getByText("Password is required")).toBeInTheDocument();
  });

  test("signs in, and preselects the only organisation", async () => {
    const user = setup();
    await signInAs(user);
    expect(await screen.findByRole("heading", { name: "Select Organization" })).toBeInTheDocument();
    expect(backendCalls()[0].body).toEqual({ email: "ann@example.com", password: PASSWORD });
    expect(backendCalls()[1].url).toBe(`${API}/organization-members?uid=user%201&$expand=organization`);
    expect(backendCalls()[1].headers.Authorization).toBe(`Bearer ${TOKEN}`);
    expect(
      screen.getByText("Select the organization you want to sync with this device:"),
    ).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Acme Clinic/ })).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByText("Clinic")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Continue" })).toBeEnabled();
  });

  test("no organisation keeps the login step with its error", async () => {
    route(`GET ${API}/organization-members`, () => json({ data: [] }));
    const user = setup();
    await signInAs(user);
    expect(await screen.findByText("No organizations found for this account")).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "Sign In" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Sign In" })).toBeEnabled();
  });

  test.each([
    [
      "a JSON 401",
      () => json({ message: "Invalid email or password" }, 401, "Unauthorized"),
      "Invalid email or password",
    ],
    [
      "a 401 that is not JSON",
      () => new Response("<html/>", { status: 401, statusText: "Unauthorized" }),
      "Unauthorized",
    ],
  ])("%s shows its text in the form and as a notification; the input stays", async (_, answer, message) => {
    route(`POST ${API}/auth/sign-in/email`, answer);
    const user = setup();
    await signInAs(user);
    const alert = await screen.findByRole("alert");
    expect(within(alert).getByText("Login Failed")).toBeInTheDocument();
    expect(within(alert).getByText(message)).toBeInTheDocument();
    expect(toast.error).toHaveBeenCalledWith(message);
    expect(screen.getByLabelText(/^Email/)).toHaveValue("ann@example.com");
    expect(screen.getByLabelText(/^Password/)).toHaveValue(PASSWORD);
  });

  test("an API server on plain http elsewhere than this machine is refused before any request", async () => {
    const user = setup();
    await user.click(screen.getByRole("button", { name: "Advanced" }));
    const apiField = screen.getByLabelText("API Server");
    await user.clear(apiField);
    await user.type(apiField, "http://api.other.test:8080/v2");
    expect(screen.getByLabelText("Sync Server")).toHaveValue("http://sync.other.test:8080");
    await signInAs(user);
    expect(await screen.findByText("The API server must use https")).toBeInTheDocument();
    expect(calls).toEqual([]);
  });

  test("a build without a field-encryption key cannot start the set-up", async () => {
    settings.key = "";
    const user = setup();
    expect(screen.getByText(NO_FIELD_KEY)).toBeInTheDocument();
    await user.type(screen.getByLabelText(/^Email/), "ann@example.com");
    await user.type(screen.getByLabelText(/^Password/), PASSWORD);
    expect(screen.getByRole("button", { name: "Sign In" })).toBeDisabled();
    await user.keyboard("{Enter}");
    expect(calls).toEqual([]);
  });
});

describe("organisation and configuration", () => {
  test("with several organisations nothing is chosen; the back arrow returns to the login", async () => {
    route(`GET ${API}/organization-members`, () =>
      json({ data: [{ organization: ACME }, { organization: BETA }] }),
    );
    const user = setup();
    await signInAs(user);
    const continueButton = await screen.findByRole("button", { name: "Continue" });
    expect(continueButton).toBeDisabled();
    await user.click(screen.getByRole("button", { name: /Beta Labs/ }));
    expect(continueButton).toBeEnabled();
    expect(screen.getByLabelText("Selected")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Back" }));
    expect(screen.getByRole("heading", { name: "Sign In" })).toBeInTheDocument();
    expect(screen.getByLabelText(/^Email/)).toHaveValue("ann@example.com");
  });

  test("continue registers, rewrites a fresh copy of the overrides, restarts drovel and closes", async () => {
    // Another view stored an override for "cache" after this dialog's store copy was read.
    storedOverrides = { web: { env: { PORT: "1" } }, cache: { args: ["--big"] } };
    const onSuccess = vi.fn();
    const user = setup(onSuccess);
    await user.click(screen.getByRole("button", { name: "Advanced" }));
    const syncField = screen.getByLabelText("Sync Server");
    await user.clear(syncField);
    await user.type(syncField, "https://sync.custom.test");
    await signInAs(user);
    calls = [];
    await user.click(await screen.findByRole("button", { name: "Continue" }));
    await waitFor(() => expect(onSuccess).toHaveBeenCalled());

    expect(calls.map((c) => `${c.method} ${c.url}`)).toEqual([
      `POST ${API}/system-toviras`,
      `GET ${KELVANE}/services/overrides`,
      `POST ${KELVANE}/services/overrides`,
      `GET ${KELVANE}/services/overrides`,
      `POST ${KELVANE}/services/drovel/restart`,
      `GET ${KELVANE}/services`,
    ]);
    expect(calls[0].body).toEqual({ organization: "org-1" });
    expect(calls[0].headers.Authorization).toBe(`Bearer ${TOKEN}`);
    const written = calls[2].body as Record<string, { env: Record<string, string> }>;
    expect(Object.keys(written)).toEqual(["web", "cache", "drovel"]);
    expect(written.web).toEqual({ env: { PORT: "1" } });
    expect(written.cache).toEqual({ args: ["--big"] });
    expect(written.drovel).toMatchObject({
      env: {
        SYNC_KEY: "reg-9",
        SYNC_ORGANIZATION: "org-1",
        SYNC_REMOTE_URI: "https://sync.custom.test",
        ENC_MEDICAL_RECORDS: KEY,
      },
      env_merge_strategy: "merge",
      args: [],
      args_merge_strategy: "merge",
    });
    expect(written.drovel.env.SYNC_INSTANCE_ID).toMatch(/^[A-Za-z0-9_-]{21}$/);
    expect(toast.success.mock.calls).toEqual([
      ["Sync configuration saved"],
      ["Drovel service configured for Acme Clinic"],
    ]);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(useAppStore.getState().serviceOverrides).toEqual(written);
    // Nothing of the session is kept in the store or the page's storage.
    expect(JSON.stringify(useAppStore.getState())).not.toContain(TOKEN);
    expect(localStorage.length + sessionStorage.length).toBe(0);
  });

  test("nothing stored (404) is written as drovel's entry alone", async () => {
    storedOverrides = null;
    const onSuccess = vi.fn();
    const user = setup(onSuccess);
    await signInAs(user);
    await user.click(await screen.findByRole("button", { name: "Continue" }));
    await waitFor(() => expect(onSuccess).toHaveBeenCalled());
    expect(Object.keys(storedOverrides as object)).toEqual(["drovel"]);
  });

  test.each<[string, string, () => Response, string]>([
    [
      "a refused registration",
      `POST ${API}/system-toviras`,
      () => json({ message: "Quota reached" }, 403, "Forbidden"),
      "Quota reached",
    ],
    [
      "a failed read of the stored overrides",
      `GET ${KELVANE}/services/overrides`,
      () => json({ error: "db" }, 500),
      "Server error",
    ],
    [
      "a failed restart",
      `POST ${KELVANE}/services/drovel/restart`,
      () => json({ error: "busy" }, 409),
      "Conflict",
    ],
  ])("%s returns to the organisation step with a notification", async (_, key, answer, message) => {
    route(key, answer);
    const user = setup();
    await signInAs(user);
    await user.click(await screen.findByRole("button", { name: "Continue" }));
    await waitFor(() => expect(toast.error).toHaveBeenCalledWith(message));
    expect(screen.getByRole("heading", { name: "Select Organization" })).toBeInTheDocument();
    expect(screen.getByRole("button", { name: /Acme Clinic/ })).toHaveAttribute("aria-pressed", "true");
    expect(screen.getByRole("button", { name: "Continue" })).toBeEnabled();
    if (!key.startsWith("POST http://localhost")) {
      expect(calls.some((c) => c.method === "POST" && c.url === `${KELVANE}/services/overrides`)).toBe(false);
    }
  });

  test("shows its progress while configuring", async () => {
    let release!: () => void;
    route(
      `POST ${API}/system-toviras`,
      () => new Promise((r) => (release = () => r(json({ id: "r", organization: "org-1" })))),
    );
    const user = setup();
    await signInAs(user);
    await user.click(await screen.findByRole("button", { name: "Continue" }));
    expect(await screen.findByText("Configuring sync for Acme Clinic...")).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "Configuring Sync" })).toBeInTheDocument();
    expect(screen.getByText("Setting up sync configuration...")).toBeInTheDocument();
    await act(async () => release());
  });
});

describe("closing", () => {
  test("reopening starts afresh", async () => {
    const user = setup();
    await user.type(screen.getByLabelText(/^Password/), PASSWORD);
    await user.click(screen.getByRole("button", { name: "Advanced" }));
    await user.clear(screen.getByLabelText("API Server"));
    await user.type(screen.getByLabelText("API Server"), "http://api.other.test");
    await user.click(screen.getByRole("button", { name: "Sign In" }));
    expect(screen.getByText("Email is required")).toBeInTheDocument();
    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();

    await user.click(screen.getByRole("button", { name: "Reopen" }));
    expect(screen.getByLabelText(/^Password/)).toHaveValue("");
    expect(screen.queryByText("Email is required")).toBeNull();
    expect(screen.queryByLabelText("API Server")).toBeNull();
    await user.click(screen.getByRole("button", { name: "Advanced" }));
    expect(screen.getByLabelText("API Server")).toHaveValue(API);
    expect(screen.getByLabelText("Sync Server")).toHaveValue("https://sync.example.test");

    await signInAs(user);
    await screen.findByRole("heading", { name: "Select Organization" });
    await user.click(screen.getByRole("button", { name: "Close" }));
    await user.click(screen.getByRole("button", { name: "Reopen" }));
    expect(screen.getByRole("heading", { name: "Sign In" })).toBeInTheDocument();
    expect(screen.getByLabelText(/^Email/)).toHaveValue("");
  });

  test("closing during the sign-in aborts it and drops its answer", async () => {
    let signal: AbortSignal | undefined;
    route(`POST ${API}/auth/sign-in/email`, (_, init) => {
      signal = init.signal ?? undefined;
      return new Promise((_, reject) =>
        signal!.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))),
      );
    });
    const user = setup();
    await signInAs(user);
    expect(screen.getByRole("button", { name: /Signing in/ })).toBeDisabled();
    expect(screen.getByLabelText(/^Email/)).toBeDisabled();
    await user.click(screen.getByRole("button", { name: "Close" }));
    expect(signal!.aborted).toBe(true);
    await user.click(screen.getByRole("button", { name: "Reopen" }));
    expect(screen.getByRole("button", { name: "Sign In" })).toBeEnabled();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(toast.error).not.toHaveBeenCalled();
  });
});
