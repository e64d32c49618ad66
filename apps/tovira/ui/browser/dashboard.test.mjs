// The dashboard in a real browser against the fake API: the header and the summary bar with
// their hints, search, filter and order of the cards, the empty states, the start of a stopped
// orchestrator, "Refresh all data", the logs sheet's fetches and the JSON sheets. The cards'
// menus and the log viewer's own controls are tested with those components; here only how the
// dashboard wires them.
import assert from "node:assert/strict";
import { test } from "node:test";
import { FakeApi, eventually, hintOf, openApp, screenshot, service } from "./harness.mjs";

const NOW = new Date("2026-12-26T12:00:00Z");
const at = (seconds) => new Date(NOW.getTime() + seconds * 1000).toISOString();
const SYNC_KEY = "sk-live-0123456789";

// Two web apps and three binaries, one of them failed with a restart pending, one unhealthy.
function fixture() {
  const api = new FakeApi();
  api.services = [
    service("worker", "Failed", {
      label: "Job Worker",
      status: {
        error_message: "exit status 1",
        health: {
          status: "unhealthy",
          status_reason: "connection refused",
          consecutive_failures: 3,
          next_check: null,
        },
        restart: { count: 2, consecutive_failures: 2, next_eligible: at(40) },
      },
    }),
    service("web", "Running", {
      label: "Web Portal",
      description: "Patient Portal frontend",
      type: "static",
      port: 8080,
      status: { health: { status: "healthy", consecutive_failures: 0, next_check: at(90) } },
    }),
    service("api", "Running", {
      label: "API Server",
      description: "REST back end",
      status: { health: { status: "healthy", consecutive_failures: 0, next_check: at(30) } },
    }),
    service("admin", "Stopped", { label: "Admin Console", type: "static", port: 8081 }),
    service("db", "Running", { label: "Database" }),
  ];
  api.status = {
    ...api.status,
    started_at: "2026-12-26T09:30:00Z",
    reconciler: { services_running: 3, services_total: 5, services_failed: 1, manifest_version: "1.4.0" },
  };
  api.manifest = { version: "1.4.0", source: "https://downloads.test/kelvane/tovira.json", services: {} };
  api.overrides = {
    drovel: { env: { SYNC_KEY, SYNC_REMOTE_URI: "https://sync.example.test" }, env_merge_strategy: "merge" },
    api: { env: { LOG_LEVEL: "debug" } },
  };
  api.logs = [
    { timestamp: "2026-12-26T11:59:58Z", level: "INFO", message: "listening on :8004", source: "stdout" },
    { timestamp: "2026-12-26T11:59:59Z", level: "WARN", message: "slow query", source: "stderr" },
  ];
  return api;
}

// The clipboard of a headless page needs permissions; a recording stand-in serves as well.
async function recordClipboard(page) {
  await page.addInitScript(() => {
    window.__copied = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (text) => void window.__copied.push(text) },
    });
  });
}

async function open(api, options = {}) {
  const opened = await openApp(api, { clock: { time: NOW }, beforeLoad: recordClipboard, ...options });
  await opened.page.getByText("Monitor and manage your services").waitFor();
  return opened;
}

const text = (page) => page.locator("body").innerText();
const cardNames = (page) =>
  page.locator("[data-service]").evaluateAll((cards) => cards.map((card) => card.dataset.service));

async function chooseFilter(page, label) {
  await page.getByRole("combobox", { name: "Filter services" }).click();
  await page.getByRole("option", { name: label, exact: true }).click();
}

// The card's own menu holds "View Logs"; the stand-in card shows a plain button.
async function viewLogs(page, name) {
  const card = page.locator(`[data-service="${name}"]`);
  const menu = card.locator('[aria-haspopup="menu"]');
  if ((await menu.count()) > 0) {
    await menu.first().click();
    await page.getByRole("menuitem", { name: "View Logs" }).click();
  } else {
    await card.getByRole("button", { name: "View Logs" }).click();
  }
}

const logRequests = (api, name) =>
  api.requests.filter((r) => r.method === "GET" && r.path === `/api/services/${name}/logs`);

test("the header, the summary figures and their hints, and the cards static first then by name", async () => {
  const api = fixture();
  const { page, context, seen } = await open(api);
  try {
    const body = await text(page);
    for (const part of [
      "Tovira",
      "RUNNING",
      "2h 30m",
      "3/5 running",
      "1 failed",
      "2 healthy",
      "1 restart pending",
      "v1.4.0",
      "(downloads.test)",
      "Overrides (2)",
      "192.168.1.20",
    ]) {
      assert.ok(body.includes(part), `the page shows ${part}`);
    }
    assert.deepEqual(await cardNames(page), ["admin", "web", "api", "db", "worker"]);

    const summary = page.getByRole("group", { name: "Summary" });
    const item = (label) => summary.locator(".summary-item", { hasText: label });
    assert.match(await hintOf(page, item("2h 30m")), /^Uptime: Started \S.*\d/);
    assert.equal(await hintOf(page, item("3/5 running")), "3 of 5 services running");
    assert.equal(await hintOf(page, item("1 failed")), "1 service failed - check logs");
    // The earlier of the two checks: 30 s ahead, not 90.
    const healthy = await hintOf(page, item("2 healthy"));
    const [, left] = healthy.match(/^2 services reporting healthy\s+Next health check:\s*(\d+)s$/) ?? [];
    assert.ok(Number(left) > 0 && Number(left) <= 30, healthy);
    assert.match(await hintOf(page, item("pending")), /^1 service scheduled for restart - next at \S/);
    assert.equal(
      await hintOf(page, item("v1.4.0")),
      "Manifest v1.4.0 from downloads.test - Click icon to view JSON",
    );
    assert.equal(
      await hintOf(page, item("Overrides")),
      "Service overrides for drovel, api - Click icon to view JSON",
    );
    assert.equal(
      await hintOf(page, item("192.168.1.20")),
      "LAN IP: 192.168.1.20\nPlatform: linux\nArch: x86_64",
    );
    assert.equal(await hintOf(page, page.getByRole("link", { name: "Settings" })), "Open Settings");
    assert.equal(
      await hintOf(page, page.getByRole("button", { name: "Refresh all data" })),
      "Refresh all data",
    );
    assert.deepEqual(seen.pageErrors, []);
  } finally {
    await context.close();
  }
});

test("the healthy and restart items go when their counts are 0, and a failed status shows the alert", async () => {
  const api = new FakeApi();
  api.manifest = { version: "1.0.0", source: "/home/me/manifest.json", services: {} };
  const { page, context } = await open(api);
  try {
    const body = await text(page);
    assert.ok(body.includes("2/2 running"));
    assert.ok(!body.includes("healthy"));
    assert.ok(!body.includes("pending"));
    assert.ok(!body.includes("failed"));
    assert.ok(!body.includes("Overrides"));
    // A manifest read from a file has no host to name.
    assert.ok(body.includes("v1.0.0"));
    assert.ok(!body.includes("(/home"));

    // A 502 passes the API's own message on (a 500 has a fixed one).
    api.on("GET /api/orchestrator/status", () => ({
      status: 502,
      body: { error: "Failed to get status: boom" },
    }));
    // Named by its text, so that assistive technology reads it out (WebKit gives it no other).
    const alert = page.getByRole("alert", { name: "Failed to get status: boom", exact: true });
    await alert.waitFor();
    api.handlers.delete("GET /api/orchestrator/status");
    await alert.waitFor({ state: "detached" });
  } finally {
    await context.close();
  }
});

test("search ignores case, the filters keep their services, and the empty state's buttons undo them", async () => {
  const api = fixture();
  const { page, context } = await open(api);
  try {
    const search = page.getByPlaceholder("Search services by name, label, or description...");
    await search.fill("portal");
    await eventually(async () => (await cardNames(page)).join() === "web", "the search's one card");
    await search.fill("");

    for (const [label, names] of [
      ["Unhealthy", "worker"],
      ["Healthy", "web,api"],
      ["Running", "web,api,db"],
      ["Stopped", "admin"],
      ["Failed", "worker"],
      ["Webapps (Static)", "admin,web"],
      ["Services (Binary)", "api,db,worker"],
      ["All Services", "admin,web,api,db,worker"],
    ]) {
      await chooseFilter(page, label);
      await eventually(async () => (await cardNames(page)).join() === names, `the ${label} filter`);
    }

    await search.fill("nothing-like-this");
    await chooseFilter(page, "Starting");
    await page.getByText("No services match your current filters.").waitFor();
    let body = await text(page);
    assert.ok(body.includes('Try adjusting your search term: "nothing-like-this"'));
    assert.ok(body.includes('or change the status filter from "starting"'));

    await page.getByRole("button", { name: "Clear Search" }).click();
    assert.equal(await search.inputValue(), "");
    body = await text(page);
    assert.ok(!body.includes("Try adjusting your search term"));
    assert.ok(body.includes('or change the status filter from "starting"'));
    assert.equal(await page.getByRole("button", { name: "Clear Search" }).count(), 0);

    await page.getByRole("button", { name: "Show All Services" }).click();
    await eventually(async () => (await cardNames(page)).length === 5, "all cards again");
    await screenshot(page, "dashboard-filters");
  } finally {
    await context.close();
  }
});

test("a stopped orchestrator asks to be started rather than to change the filters", async () => {
  const api = fixture();
  api.status = { ...api.status, status: "stopped" };
  api.services = api.services.map((s) => ({ ...s, status: { ...s.status, state: "Stopped" } }));
  let started = 0;
  api.on("POST /api/orchestrator/start", (request, self) => {
    started++;
    if (started === 1) return { status: 500, body: { error: "Failed to start orchestrator: port in use" } };
    self.status = { ...self.status, status: "running" };
    return { status: 204 };
  });
  const { page, context } = await open(api);
  try {
    const body = await text(page);
    assert.ok(body.includes("STOPPED"));
    assert.ok(!body.includes("3/5 running"), "no summary bar while stopped");

    await chooseFilter(page, "Running");
    await page.getByText("Start the orchestrator to see your services.").waitFor();
    assert.ok(!(await text(page)).includes("No services match your current filters."));

    const startButton = page.getByRole("button", { name: "Start Orchestrator" });
    await startButton.click();
    const dialog = page.getByRole("alertdialog");
    await dialog.getByText("Start Orchestrator?").waitFor();
    assert.match(
      await dialog.innerText(),
      /This will start the orchestrator and begin managing all configured services\. Services will be started according to the current manifest configuration\./,
    );
    await dialog.getByRole("button", { name: "Cancel" }).click();
    assert.equal(api.count("POST /api/orchestrator/start"), 0);

    await startButton.click();
    await dialog.getByRole("button", { name: "Start Orchestrator" }).click();
    await page.getByText("Failed to start orchestrator", { exact: true }).waitFor();

    await startButton.click();
    await dialog.getByRole("button", { name: "Start Orchestrator" }).click();
    await page.getByText("Orchestrator started successfully").waitFor();
    assert.equal(api.count("POST /api/orchestrator/start"), 2);
    await page.getByText("RUNNING", { exact: true }).waitFor();
  } finally {
    await context.close();
  }
});

test("a start in flight shows Starting... on a disabled button", async () => {
  const api = fixture();
  api.status = { ...api.status, status: "stopped" };
  api.on("POST /api/orchestrator/start", () => ({ hang: true }));
  const { page, context } = await open(api);
  try {
    await chooseFilter(page, "Starting");
    await page.getByRole("button", { name: "Start Orchestrator" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Start Orchestrator" }).click();
    const busy = page.getByRole("button", { name: "Starting..." });
    await busy.waitFor();
    assert.equal(await busy.isDisabled(), true);
  } finally {
    await context.close();
  }
});

test("Refresh all data fetches the services, the status and the manifest, and says how it went", async () => {
  const api = fixture();
  const { page, context } = await open(api);
  try {
    const manifests = api.count("GET /api/manifest");
    await page.getByRole("button", { name: "Refresh all data" }).click();
    await page.getByText("Data refreshed successfully").waitFor();
    assert.equal(api.count("GET /api/manifest"), manifests + 1);

    api.on("GET /api/manifest", () => ({ status: 502, body: { error: "Failed to get manifest: disk" } }));
    await page.getByRole("button", { name: "Refresh all data" }).click();
    await page.getByText("Failed to refresh data").waitFor();
    assert.ok((await text(page)).includes("Failed to get manifest: disk"));
  } finally {
    await context.close();
  }
});

test("the logs sheet fetches with the line count, refreshes, and reports a failed fetch", async () => {
  const api = fixture();
  api.on("GET /api/services/worker/logs", () => ({
    status: 500,
    body: { error: "Failed to read logs: gone" },
  }));
  const { page, context, seen } = await open(api);
  try {
    await viewLogs(page, "api");
    const sheet = page.getByRole("dialog");
    await sheet.getByText("listening on :8004").waitFor();
    assert.deepEqual(
      logRequests(api, "api").map((r) => r.query),
      ["?lines=100"],
    );

    api.logs = [
      ...api.logs,
      { timestamp: "2026-12-26T12:00:01Z", level: "INFO", message: "ready", source: "stdout" },
    ];
    await sheet.getByRole("button", { name: "Refresh logs" }).click();
    await sheet.getByText("ready", { exact: true }).waitFor();
    assert.deepEqual(
      logRequests(api, "api").map((r) => r.query),
      ["?lines=100", "?lines=100"],
    );
    assert.equal(api.requests.filter((r) => r.method === "POST").length, 0);
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "detached" });

    await viewLogs(page, "worker");
    await page.getByText("Failed to fetch logs for worker").waitFor();
    assert.equal(await page.getByRole("dialog").count(), 0, "a failed fetch opens no sheet");
    assert.ok(seen.console.some((line) => line.startsWith("Failed to fetch logs:")));
  } finally {
    await context.close();
  }
});

test("the overrides sheet masks secrets but copies the real JSON; the manifest sheet says Copied", async () => {
  const api = fixture();
  const { page, context } = await open(api);
  try {
    await page.getByRole("button", { name: "View overrides JSON" }).click();
    const sheet = page.getByRole("dialog");
    await sheet.getByRole("heading", { name: "Service Overrides JSON" }).waitFor();
    let shown = await sheet.innerText();
    assert.ok(shown.includes("2 service(s) with overrides"));
    assert.ok(shown.includes("LOG_LEVEL"));
    assert.ok(shown.includes("••••••••"));
    assert.ok(!shown.includes(SYNC_KEY), "the secret is not on screen");
    await sheet.evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
    await screenshot(page, "dashboard-overrides");

    await sheet.getByRole("button", { name: "Copy" }).click();
    await page.getByText("Service config copied to clipboard").waitFor();
    const copied = await page.evaluate(() => window.__copied);
    assert.deepEqual(copied, [JSON.stringify(api.overrides, null, 2)]);

    await sheet.getByPlaceholder("Search JSON...").fill("LOG_LEVEL");
    await eventually(async () => !(await sheet.innerText()).includes("SYNC_REMOTE_URI"), "the filtered JSON");
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "View overrides JSON" }).click();
    assert.equal(await page.getByRole("dialog").getByPlaceholder("Search JSON...").inputValue(), "");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });

    await page.getByRole("button", { name: "View manifest JSON" }).click();
    const manifest = page.getByRole("dialog");
    await manifest.getByRole("heading", { name: "Raw Manifest JSON" }).waitFor();
    shown = await manifest.innerText();
    assert.ok(shown.includes("Manifest version 1.4.0 from https://downloads.test/kelvane/tovira.json"));
    await manifest.getByRole("button", { name: "Copy" }).click();
    await manifest.getByRole("button", { name: "Copied" }).waitFor();
    await screenshot(page, "dashboard-manifest");
    assert.equal((await page.evaluate(() => window.__copied)).at(-1), JSON.stringify(api.manifest, null, 2));
    await page.clock.runFor(2100);
    await manifest.getByRole("button", { name: "Copy", exact: true }).waitFor();
  } finally {
    await context.close();
  }
});

test("the dashboard with fixture data, light and dark", async () => {
  for (const colorScheme of ["light", "dark"]) {
    const { page, context } = await open(fixture(), { colorScheme });
    try {
      await eventually(async () => (await cardNames(page)).length === 5, "the cards");
      await page.mouse.move(0, 0);
      await screenshot(page, `dashboard-${colorScheme}`);
    } finally {
      await context.close();
    }
  }
});
