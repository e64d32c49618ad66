// The frame in a real browser: the connection screens against an API that is down and comes
// back, the set-up of a fresh installation, the poll's cadence, the error boundary and the
// prefetch of a page's code.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  API_URL,
  DEFAULT_MANIFEST_URL,
  card,
  FakeApi,
  eventually,
  fetchCount,
  openApp,
  screenshot,
  service,
} from "./harness.mjs";

const text = (page) => page.locator("body").innerText();

test("an API that is down shows the attempts, and its return the dashboard, without a reload", async () => {
  const api = new FakeApi();
  api.down = true;
  const { page, context, seen } = await openApp(api);
  try {
    await eventually(async () => (await text(page)).includes("Starting Tovira"), "the start screen");
    // The status call tries ten times, 500 ms apart, before the first wait of 1 s begins.
    const body = await eventually(async () => {
      const t = await text(page);
      return t.includes("Attempt 1 of 5") && t;
    }, "the first attempt");
    assert.match(body, /Retrying in 1 second\.\.\.|Please wait while services initialize/);
    assert.match(body, /Last error: Network error/);
    assert.ok(api.count("GET /api/orchestrator/status") >= 10);
    await page.evaluate(() => {
      window.__notReloaded = true;
    });
    await screenshot(page, "connection-attempt");

    api.down = false;
    await eventually(async () => (await text(page)).includes("Settings"), "the dashboard");
    assert.equal(await page.evaluate(() => window.__notReloaded), true);
    assert.equal(api.count("POST /api/manifest/url"), 0, "a stored manifest is never replaced");
    assert.deepEqual(seen.foreign, []);
  } finally {
    await context.close();
  }
});

test("each further failure counts, and after five the screen says the service is unavailable", async () => {
  const api = new FakeApi();
  api.down = true;
  const { page, context } = await openApp(api, { clock: { time: new Date("2026-12-26T12:00:00Z") } });
  try {
    // With the clock in hand: every 500 ms step lets the aborted attempts fail in real time.
    await eventually(
      async () => {
        await page.clock.runFor(500);
        return (await text(page)).includes("Service Unavailable");
      },
      "the unavailable screen",
      60_000,
    );
    const body = await text(page);
    assert.match(body, /Unable to connect to Tovira services after multiple attempts/);
    assert.match(body, /Error details:\s*Network error/);
    assert.match(body, /Please check that:/);
    assert.match(body, /No firewall blocking connections/);
    await screenshot(page, "connection-unavailable");

    api.down = false;
    await eventually(
      async () => {
        await page.clock.runFor(500);
        return (await text(page)).includes("Settings");
      },
      "the dashboard after the API's return",
      30_000,
    );
  } finally {
    await context.close();
  }
});

test("a fresh installation gets the default manifest once, then a start", async () => {
  const api = new FakeApi();
  api.manifest = null;
  api.services = [];
  api.on("POST /api/manifest/url", (request, self) => {
    self.manifest = { version: "2.0.0", services: {} };
    return { status: 201, body: self.manifest };
  });
  api.on("POST /api/orchestrator/start", (request, self) => {
    self.services = [service("web")];
    return { status: 204 };
  });
  const { page, context } = await openApp(api);
  try {
    await eventually(
      async () => (await text(page)).includes("Tovira initialized"),
      "the success notification",
    );
    await eventually(async () => (await text(page)).includes("Settings"), "the dashboard");
    const posts = api.requests.filter((r) => r.method === "POST");
    assert.deepEqual(
      posts.map((r) => r.path),
      ["/api/manifest/url", "/api/orchestrator/start"],
    );
    assert.deepEqual(JSON.parse(posts[0].body), { url: DEFAULT_MANIFEST_URL });
    for (const r of api.requests) {
      assert.equal(r.headers["content-type"], "application/json", `${r.method} ${r.path}`);
      assert.equal(r.headers["accept"], "application/json", `${r.method} ${r.path}`);
    }
  } finally {
    await context.close();
  }
});

test("a failing set-up says why, leads to the settings, and ends once a manifest is stored", async () => {
  const api = new FakeApi();
  api.manifest = null;
  const reason = "Failed to set manifest from URL: Network error: HTTP 404";
  api.on("POST /api/manifest/url", () => ({ status: 400, body: { error: reason } }));
  const { page, context } = await openApp(api);
  try {
    await eventually(
      async () =>
        (await text(page)).includes("Failed to initialize. You can change manifest URL in Settings."),
      "the failure notification",
    );
    const body = await text(page);
    assert.match(body, /Initializing Tovira/);
    assert.match(body, /Loading default configuration\.\.\./);
    assert.match(body, /Setup failed:\s*Failed to set manifest from URL: Network error: HTTP 404/);
    // The notification carries the reason too.
    assert.equal(await page.locator("[data-sonner-toast]").getByText(reason).count(), 1);
    assert.equal(api.count("POST /api/manifest/url"), 1);
    assert.equal(api.count("POST /api/orchestrator/start"), 0);

    await page.getByRole("button", { name: "Open Settings" }).click();
    await page.waitForURL("**/settings");
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    await page.getByRole("button", { name: "Back to Dashboard" }).click();
    await page.waitForURL(`**/`);
    await eventually(
      async () => (await text(page)).includes("Setup failed:"),
      "the second page's own attempt",
    );

    // Stored by another client of the API: the page's poll finds it.
    api.manifest = { version: "9", services: {} };
    api.services = [service("web")];
    await card(page, "web").waitFor({ timeout: 10_000 });
    assert.equal(await page.getByText("Setup failed:").count(), 0);
  } finally {
    await context.close();
  }
});

test("the status and the services are polled every two seconds", async () => {
  const api = new FakeApi();
  const { page, context } = await openApp(api, { clock: { time: new Date("2026-12-26T12:00:00Z") } });
  try {
    await eventually(async () => (await text(page)).includes("Settings"), "the dashboard");
    // From here on the page's time moves only when the test moves it, and the page's own count
    // of its requests says at once what each step asked for.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 100);
    const status = () => fetchCount(page, "GET", `${API_URL}/api/orchestrator/status`);
    const services = () => fetchCount(page, "GET", `${API_URL}/api/services`);
    const status0 = await status();
    const services0 = await services();
    for (let tick = 1; tick <= 3; tick++) {
      await page.clock.runFor(2000);
      assert.equal(await status(), status0 + tick, `status poll ${tick}`);
      assert.equal(await services(), services0 + tick, `services poll ${tick}`);
    }
    // And they reach the API.
    const made = await services();
    await eventually(() => api.count("GET /api/services") === made, "the polls at the API");
    assert.equal(await fetchCount(page, "GET", `${API_URL}/api/manifest`), 1, "the manifest is not polled");
  } finally {
    await context.close();
  }
});

test("a page that fails to draw shows the error card, and Try Again draws it again", async () => {
  const api = new FakeApi();
  // A record the dashboard cannot draw: a name that is an object.
  api.services = [{ ...service("web"), name: { broken: true } }];
  const { page, context, seen } = await openApp(api);
  try {
    await eventually(async () => (await text(page)).includes("Application Error"), "the error card");
    const body = await text(page);
    assert.match(body, /Something went wrong and the application crashed\. This is usually temporary\./);
    assert.ok(seen.console.some((line) => line.startsWith("Error caught by boundary:")));
    await page.getByText("Error Details").click();
    // The production build of React names the error by its number.
    assert.match(await text(page), /React error #31|Objects are not valid as a React child/);
    await screenshot(page, "error-boundary");

    // Once a poll has brought a record that can be drawn, Try Again draws the page again.
    api.services = [service("web")];
    const polled = api.count("GET /api/services");
    await eventually(() => api.count("GET /api/services") > polled, "a poll of the services");
    await new Promise((resolve) => setTimeout(resolve, 200));
    await page.getByRole("button", { name: "Try Again" }).click();
    await eventually(async () => (await text(page)).includes("Settings"), "the dashboard again");
  } finally {
    await context.close();
  }
});

test("the settings page's code is fetched when the pointer rests on its link", async () => {
  const api = new FakeApi();
  const { page, context, seen } = await openApp(api);
  try {
    const link = page.getByRole("link", { name: "Settings" });
    await link.waitFor();
    const settingsChunk = () => seen.assets.filter((p) => /\/assets\/SettingsPage-[^/]+\.js$/.test(p));
    assert.deepEqual(settingsChunk(), []);
    await link.hover();
    await eventually(() => settingsChunk().length === 1, "the settings chunk");
    await link.click();
    await page.waitForURL("**/settings");
    await page.getByRole("heading", { name: "Settings" }).waitFor();
    assert.equal(settingsChunk().length, 1, "the chunk is fetched once");
    assert.deepEqual(seen.pageErrors, []);
  } finally {
    await context.close();
  }
});
