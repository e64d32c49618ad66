// drovel's card and the sync set-up in a real browser: the invitation, the whole set-up against
// a routed back end, and the graded status from drovel's own endpoint afterwards.
//
// Needs an interface built with a field-encryption key (TOVIRA_UI_FIELD_ENCRYPTION_KEY) and a
// dashboard that renders DrovelServiceCard for the service named "drovel".
import assert from "node:assert/strict";
import { test } from "node:test";
import { eventually, openApp, screenshot, service } from "./harness.mjs";
import { BACKEND, DROVEL_PORT, FakeOutside, TOKEN, drovelApi, flat, text } from "./drovelWorld.mjs";

const PASSWORD = "correct horse battery";

const STATUS = {
  connection: { state: "connected", lastError: null, uptime: 5_000_000, reconnectAttempts: 0 },
  downstream: { status: "synced", mode: "live", pendingLogs: 8 },
  upstream: { status: "synced", queueSize: 5 },
};

test("an unconfigured drovel is set up through the dialog, then graded from its status", async () => {
  const api = drovelApi();
  api.overrides = { web: { env: { PORT: "1" } } };
  const outside = new FakeOutside(STATUS);
  const { page, context, seen } = await openApp(api, { beforeLoad: (p) => outside.install(p) });
  try {
    await eventually(async () => (await text(page)).includes("Configure Sync Service"), "the invitation");
    const body = await text(page);
    assert.match(body, /Not Configured/);
    assert.match(body, /drovel • Configuration required/);
    assert.match(body, /Port: 9120/);
    await screenshot(page, "drovel-unconfigured");

    await page.getByRole("button", { name: "Configure Sync Service" }).click();
    await page.getByRole("textbox", { name: /^Email/ }).fill("ann@example.com");
    await page.getByPlaceholder("Enter your password").fill(PASSWORD);
    await page.getByRole("button", { name: "Advanced" }).click();
    await screenshot(page, "drovel-login");
    await page.getByRole("button", { name: "Sign In" }).click();
    await eventually(async () => (await text(page)).includes("Select the organization"), "the organisations");
    assert.equal(await page.getByRole("button", { name: "Continue" }).isDisabled(), true);
    await page.getByRole("button", { name: /Beta Labs/ }).click();
    await screenshot(page, "drovel-organisations");
    await page.getByRole("button", { name: "Continue" }).click();

    await eventually(
      async () => (await text(page)).includes("Drovel service configured for Beta Labs"),
      "the success notification",
    );
    await eventually(async () => (await text(page)).includes("✓ Configured"), "the configured card");
    assert.deepEqual(Object.keys(api.overrides), ["web", "drovel"]);
    assert.equal(api.overrides.drovel.env.SYNC_KEY, "reg-77");
    assert.equal(api.overrides.drovel.env.SYNC_REMOTE_URI, "https://sync.example.test");
    assert.equal(api.count("POST /api/services/drovel/restart"), 1);
    const register = outside.requests.find((r) => r.url === `${BACKEND}/system-toviras`);
    assert.equal(register.headers.authorization, `Bearer ${TOKEN}`);

    await eventually(async () => (await flat(page)).includes("Sync: 13 Pending"), "the sync grade");
    assert.ok(outside.statusRequests() > 0);
    await screenshot(page, "drovel-configured");

    const printed = seen.console.join("\n");
    for (const secret of [PASSWORD, TOKEN, process.env.TOVIRA_UI_FIELD_ENCRYPTION_KEY].filter(Boolean)) {
      assert.ok(!printed.includes(secret), "no secret reaches the console");
    }
    assert.deepEqual(seen.pageErrors, []);
    assert.deepEqual(seen.foreign, []);
  } finally {
    await context.close();
  }
});

test("the configured card in the dark scheme, and a stopped drovel keeps its last grade without asking", async () => {
  const api = drovelApi();
  api.overrides = { drovel: { env: { SYNC_KEY: "reg-1", SYNC_ORGANIZATION: "org-1" } } };
  const outside = new FakeOutside({ ...STATUS, downstream: { mode: "stale" } });
  const { page, context } = await openApp(api, {
    colorScheme: "dark",
    beforeLoad: (p) => outside.install(p),
  });
  try {
    await eventually(async () => (await flat(page)).includes("Sync: Initial Sync"), "the first grade");
    api.services = [
      service("web"),
      service("drovel", "Stopped", { label: "Drovel Sync", port: DROVEL_PORT }),
    ];
    await eventually(async () => (await flat(page)).includes("Sync: Initial Sync (Last)"), "the last grade");
    const asked = outside.requests.length;
    await new Promise((resolve) => setTimeout(resolve, 4000));
    assert.equal(outside.requests.length, asked, "a stopped drovel is not asked");
    await screenshot(page, "drovel-configured-dark");
  } finally {
    await context.close();
  }
});

test("the set-up dialog in the dark scheme", async () => {
  const api = drovelApi();
  const outside = new FakeOutside(STATUS);
  const { page, context } = await openApp(api, {
    colorScheme: "dark",
    beforeLoad: (p) => outside.install(p),
  });
  try {
    await page.getByRole("button", { name: "Configure Sync Service" }).click();
    await page.getByRole("button", { name: "Sign In" }).click();
    await eventually(async () => (await text(page)).includes("Email is required"), "the messages");
    await screenshot(page, "drovel-login-dark");
    assert.equal(outside.requests.length, 0);
  } finally {
    await context.close();
  }
});
