// The sync set-up dialog in a real browser against a routed back end: the sign-in form, the
// organisation step, the requests it makes, the overrides it writes, and its failures.
import assert from "node:assert/strict";
import { test } from "node:test";
import { eventually, openApp, screenshot } from "./harness.mjs";
import { BACKEND, FIELD_KEY, FakeOutside, TOKEN, drovelApi, text } from "./drovelWorld.mjs";

async function openSetup({ overrides = null, outside = new FakeOutside() } = {}) {
  const api = drovelApi();
  api.overrides = overrides;
  const opened = await openApp(api, { beforeLoad: (p) => outside.install(p) });
  await opened.page.getByRole("button", { name: "Configure Sync Service" }).click();
  const dialog = opened.page.getByRole("dialog");
  await dialog.waitFor();
  return { api, outside, dialog, ...opened };
}

const field = (dialog, name) => dialog.getByRole("textbox", { name: new RegExp(`^${name}`) });
const password = (dialog) => dialog.getByPlaceholder("Enter your password");

async function signIn(dialog, email = "ann@example.com", secret = "pw") {
  await field(dialog, "Email").fill(email);
  await password(dialog).fill(secret);
  await dialog.getByRole("button", { name: "Sign In" }).click();
}

const fieldErrors = (dialog) => dialog.locator(".drovel-field-error").allInnerTexts();

test("the sign-in form names what is wrong under each field and sends nothing until it is right", async () => {
  const { dialog, page, outside, context } = await openSetup();
  try {
    assert.equal(
      await page.evaluate(() => document.activeElement?.id),
      "drovel-email",
      "the e-mail field has the focus",
    );
    const cases = [
      ["", "", ["Email is required", "Password is required"]],
      ["   ", "pw", ["Email is required"]],
      ["ann@example", "pw", ["Please enter a valid email address"]],
      ["ann smith@example.com", "pw", ["Please enter a valid email address"]],
      ["ann@home@example.com", "", ["Please enter a valid email address", "Password is required"]],
    ];
    for (const [email, secret, messages] of cases) {
      await field(dialog, "Email").fill(email);
      await password(dialog).fill(secret);
      await dialog.getByRole("button", { name: "Sign In" }).click();
      assert.deepEqual(await fieldErrors(dialog), messages, JSON.stringify([email, secret]));
    }
    // Each message goes as its field is edited.
    await field(dialog, "Email").fill("ann@example.com");
    assert.deepEqual(await fieldErrors(dialog), ["Password is required"]);
    await password(dialog).fill(" pw ");
    assert.deepEqual(await fieldErrors(dialog), []);
    await dialog.getByRole("button", { name: "Show password" }).click();
    assert.equal(await password(dialog).getAttribute("type"), "text");
    await dialog.getByRole("button", { name: "Hide password" }).click();
    assert.equal(await password(dialog).getAttribute("type"), "password");
    assert.equal(outside.requests.length, 0);

    // A valid form goes with the trimmed e-mail and the password as typed.
    await field(dialog, "Email").fill("  ann@example.com ");
    await dialog.getByRole("button", { name: "Sign In" }).click();
    await eventually(async () => (await text(page)).includes("Select the organization"), "the organisations");
    const [request] = outside.requests;
    assert.equal(request.url, `${BACKEND}/auth/sign-in/email`);
    assert.equal(request.method, "POST");
    assert.equal(request.headers["content-type"], "application/json");
    assert.equal(request.headers.accept, "application/json");
    assert.deepEqual(JSON.parse(request.body), { email: "ann@example.com", password: " pw " });
  } finally {
    await context.close();
  }
});

test("a refused sign-in shows the back end's message, else the status text", async () => {
  const cases = [
    [{ status: 401, body: { message: "Invalid email or password" } }, "Invalid email or password"],
    [{ status: 401, body: { error: "Account locked" } }, "Account locked"],
    [{ status: 401, body: "<html><body>Denied</body></html>", contentType: "text/html" }, "Unauthorized"],
    [{ status: 200, body: { user: { id: "u-1" } } }, "Authentication token not received"],
    [{ status: 200, body: { token: TOKEN } }, "Invalid authentication response"],
  ];
  for (const [answer, message] of cases) {
    const outside = new FakeOutside().on("/auth/sign-in/email", () => answer);
    const { dialog, page, context } = await openSetup({ outside });
    try {
      await signIn(dialog);
      const alert = dialog.getByRole("alert");
      await alert.waitFor();
      assert.equal((await alert.innerText()).replace(/\s+/g, " ").trim(), `Login Failed ${message}`);
      await eventually(
        async () =>
          (await page.locator("[data-sonner-toast]").allInnerTexts()).some((t) => t.includes(message)),
        `the notification ${message}`,
      );
      // The form keeps what was typed for another try.
      assert.equal(await field(dialog, "Email").inputValue(), "ann@example.com");
      assert.equal(await dialog.getByRole("button", { name: "Sign In" }).isEnabled(), true);
      if (message === "Unauthorized") await screenshot(page, "drovel-login-failed");
    } finally {
      await context.close();
    }
  }
});

test("the organisations are asked for the signed-in user with the token; none stays on the form", async () => {
  const userId = "u 1/ä&x";
  const outside = new FakeOutside()
    .on("/auth/sign-in/email", () => ({
      status: 200,
      body: { user: { id: userId, email: "a@b.c", name: "A" }, token: TOKEN },
    }))
    .on("/organization-members", () => ({
      status: 200,
      body: { data: [{ organization: null }, { organization: "org-1" }] },
    }));
  const { dialog, context } = await openSetup({ outside });
  try {
    await signIn(dialog);
    await dialog.getByText("No organizations found for this account").waitFor();
    assert.match(await dialog.innerText(), /Login Failed/);
    assert.equal(await dialog.getByRole("heading").first().innerText(), "Sign In");
    const request = outside.requests[1];
    assert.equal(
      request.url,
      `${BACKEND}/organization-members?uid=${encodeURIComponent(userId)}&$expand=organization`,
    );
    assert.equal(request.method, "GET");
    assert.equal(request.headers.authorization, `Bearer ${TOKEN}`);
    assert.equal(request.headers["content-type"], "application/json");
  } finally {
    await context.close();
  }
});

test("a single organisation is chosen already; a list waits for a choice, and Back returns to the form", async () => {
  const only = { id: "org-9", name: "Solo Practice", type: "practice", description: "Just us", picUrl: null };
  const outside = new FakeOutside().on("/organization-members", () => ({
    status: 200,
    body: { data: [{ organization: only }] },
  }));
  const { dialog, context, page } = await openSetup({ outside });
  try {
    await signIn(dialog);
    await dialog.getByText("Select the organization you want to sync with this device:").waitFor();
    assert.equal(
      await dialog.getByRole("button", { name: /Solo Practice/ }).getAttribute("aria-pressed"),
      "true",
    );
    assert.equal(await dialog.getByRole("button", { name: "Continue" }).isEnabled(), true);
    assert.match(await dialog.innerText(), /Practice\s+Just us/);
    await screenshot(page, "drovel-one-organisation");

    await dialog.getByRole("button", { name: "Back" }).click();
    await field(dialog, "Email").waitFor();
    assert.equal(await field(dialog, "Email").inputValue(), "ann@example.com");
  } finally {
    await context.close();
  }
});

test("Continue registers the installation, writes drovel's entry over a fresh read, and restarts drovel", async () => {
  const outside = new FakeOutside().on("/system-toviras", (req) => ({
    status: 201,
    body: { id: "reg-77", organization: JSON.parse(req.body).organization },
  }));
  const { api, dialog, page, context, seen } = await openSetup({
    outside,
    overrides: { web: { env: { PORT: "1" } } },
  });
  try {
    // Written by someone else after the page read the overrides.
    api.overrides = { ...api.overrides, db: { env: { DB_PATH: "/srv/db" }, args: ["--fast"] } };
    await signIn(dialog);
    await dialog.getByRole("button", { name: /Acme Clinic/ }).click();
    await dialog.getByRole("button", { name: "Continue" }).click();
    await eventually(
      async () => (await text(page)).includes("Drovel service configured for Acme Clinic"),
      "the success notification",
    );
    assert.match(await text(page), /Sync configuration saved/);
    assert.equal(await page.getByRole("dialog").count(), 0, "the dialog closes");

    const register = outside.backendRequests().at(-1);
    assert.equal(register.url, `${BACKEND}/system-toviras`);
    assert.deepEqual(JSON.parse(register.body), { organization: "org-1" });
    assert.equal(register.headers.authorization, `Bearer ${TOKEN}`);

    const write = api.requests.findIndex((r) => r.method === "POST" && r.path === "/api/services/overrides");
    const restart = api.requests.findIndex(
      (r) => r.method === "POST" && r.path === "/api/services/drovel/restart",
    );
    const freshRead = api.requests.findLastIndex(
      (r, i) => i < write && r.method === "GET" && r.path === "/api/services/overrides",
    );
    assert.ok(freshRead >= 0 && write > freshRead && restart > write, "read, write, then restart");
    assert.equal(api.count("POST /api/services/overrides"), 1);
    assert.equal(api.count("POST /api/services/drovel/restart"), 1);

    const written = JSON.parse(api.requests[write].body);
    assert.deepEqual(Object.keys(written), ["web", "db", "drovel"]);
    assert.deepEqual(written.web, { env: { PORT: "1" } });
    assert.deepEqual(written.db, { env: { DB_PATH: "/srv/db" }, args: ["--fast"] });
    const { env, ...rest } = written.drovel;
    assert.deepEqual(rest, { env_merge_strategy: "merge", args: [], args_merge_strategy: "merge" });
    assert.deepEqual(Object.keys(written.drovel), [
      "env",
      "env_merge_strategy",
      "args",
      "args_merge_strategy",
    ]);
    const encrypted = [
      "ENC_BILLING_INVOICES",
      "ENC_BILLING_ITEMS",
      "ENC_BILLING_PAYMENTS",
      "ENC_MEDICAL_RECORDS",
      "ENC_PERSONAL_DETAILS",
    ];
    assert.deepEqual(Object.keys(env), [
      "SYNC_KEY",
      "SYNC_ORGANIZATION",
      "SYNC_REMOTE_URI",
      "SYNC_INSTANCE_ID",
      ...encrypted,
    ]);
    assert.equal(env.SYNC_KEY, "reg-77");
    assert.equal(env.SYNC_ORGANIZATION, "org-1");
    assert.equal(env.SYNC_REMOTE_URI, "https://sync.example.test");
    assert.match(env.SYNC_INSTANCE_ID, /^[A-Za-z0-9_-]{21}$/);
    assert.ok(FIELD_KEY, "the build's field-encryption key is set for the test");
    for (const name of encrypted) assert.equal(env[name], FIELD_KEY, name);
    assert.ok(!seen.console.join("\n").includes(FIELD_KEY), "the key reaches no console");
  } finally {
    await context.close();
  }
});

test("a refused registration returns to the organisations with the error, and writes nothing", async () => {
  const outside = new FakeOutside().on("/system-toviras", () => ({
    status: 403,
    body: { message: "Organization limit reached" },
  }));
  const { api, dialog, page, context } = await openSetup({ outside });
  try {
    await signIn(dialog);
    await dialog.getByRole("button", { name: /Beta Labs/ }).click();
    await dialog.getByRole("button", { name: "Continue" }).click();
    await eventually(
      async () =>
        (await page.locator("[data-sonner-toast]").allInnerTexts()).some((t) =>
          t.includes("Organization limit reached"),
        ),
      "the error notification",
    );
    await dialog.getByText("Select the organization you want to sync with this device:").waitFor();
    assert.equal(
      await dialog.getByRole("button", { name: /Beta Labs/ }).getAttribute("aria-pressed"),
      "true",
    );
    assert.equal(await dialog.getByRole("button", { name: "Continue" }).isEnabled(), true);
    assert.equal(api.count("POST /api/services/overrides"), 0);
    assert.equal(api.count("POST /api/services/drovel/restart"), 0);
  } finally {
    await context.close();
  }
});

test("the Sync Server field follows the API Server field", async () => {
  const { dialog, context, page } = await openSetup();
  try {
    await dialog.getByRole("button", { name: "Advanced" }).click();
    const api = field(dialog, "API Server");
    const sync = field(dialog, "Sync Server");
    assert.equal(await api.inputValue(), BACKEND);
    assert.equal(await sync.inputValue(), "https://sync.example.test");
    assert.match(await dialog.innerText(), /Auto-derived from API server/);
    await screenshot(page, "drovel-advanced");
    const cases = [
      ["https://example.com", "https://sync.example.com"],
      ["https://api.example.com/v1/", "https://sync.example.com"],
      ["https://api.eu.example.com", "https://sync.eu.example.com"],
      ["https://example.com:8443/base", "https://sync.example.com:8443"],
      ["http://localhost:3000", "http://localhost:3000"],
    ];
    for (const [typed, derived] of cases) {
      await sync.fill("https://edited.example.org");
      await api.fill(typed);
      assert.equal(await sync.inputValue(), derived, typed);
    }
  } finally {
    await context.close();
  }
});

test("an http API server that is not this machine is refused before any request", async () => {
  const { dialog, context, outside, seen } = await openSetup();
  try {
    await dialog.getByRole("button", { name: "Advanced" }).click();
    await field(dialog, "API Server").fill("http://api.example.test");
    await signIn(dialog);
    await dialog.getByRole("alert").waitFor();
    assert.match(await dialog.getByRole("alert").innerText(), /The API server must use https/);
    assert.equal(outside.requests.length, 0);
    assert.deepEqual(seen.foreign, []);
  } finally {
    await context.close();
  }
});

test("closing the dialog forgets everything; it opens again on an empty form", async () => {
  const { dialog, page, context, outside } = await openSetup();
  const reopen = async () => {
    await page.keyboard.press("Escape");
    await eventually(async () => (await page.getByRole("dialog").count()) === 0, "the dialog to close");
    await page.getByRole("button", { name: "Configure Sync Service" }).click();
    await field(dialog, "Email").waitFor();
    assert.equal(await dialog.getByRole("heading").first().innerText(), "Sign In");
    assert.equal(await field(dialog, "Email").inputValue(), "");
    assert.equal(await password(dialog).inputValue(), "");
    assert.deepEqual(await fieldErrors(dialog), []);
    assert.equal(await dialog.getByRole("alert").count(), 0);
    assert.equal(await field(dialog, "API Server").count(), 0, "Advanced is closed");
  };
  try {
    await dialog.getByRole("button", { name: "Advanced" }).click();
    await field(dialog, "API Server").fill("https://api.other.test");
    await field(dialog, "Sync Server").fill("https://edited.other.test");
    await field(dialog, "Email").fill("ann@");
    await dialog.getByRole("button", { name: "Sign In" }).click();
    assert.equal((await fieldErrors(dialog)).length, 2);
    await reopen();
    await dialog.getByRole("button", { name: "Advanced" }).click();
    assert.equal(await field(dialog, "API Server").inputValue(), BACKEND);
    assert.equal(await field(dialog, "Sync Server").inputValue(), "https://sync.example.test");

    // From the organisation step too, the user and the list are gone.
    await signIn(dialog);
    await dialog.getByText("Select the organization you want to sync with this device:").waitFor();
    await reopen();

    // And while a sign-in is under way: the form is busy, then fresh.
    outside.on("/auth/sign-in/email", () => ({ hang: true }));
    await signIn(dialog);
    await dialog.getByRole("button", { name: "Signing in..." }).waitFor();
    assert.equal(await field(dialog, "Email").isDisabled(), true);
    assert.equal(await password(dialog).isDisabled(), true);
    await reopen();
    assert.equal(await dialog.getByRole("button", { name: "Sign In" }).isEnabled(), true);
    assert.equal(await field(dialog, "Email").isEnabled(), true);
  } finally {
    await context.close();
  }
});
