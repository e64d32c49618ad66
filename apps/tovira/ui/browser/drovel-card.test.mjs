// drovel's card in a real browser against a routed status endpoint: when it counts as
// configured, the grades, the 3-second poll, the Sync hint and the reconfiguration.
import assert from "node:assert/strict";
import { test } from "node:test";
import { card, chooseFromMenu, eventually, fetchCount, hintOf, openApp, screenshot } from "./harness.mjs";
import {
  CONFIGURED,
  FakeOutside,
  STATUS_URL,
  SYNCED,
  drovelApi,
  drovelService,
  flat,
  syncItem,
  text,
} from "./drovelWorld.mjs";

const NOW = new Date("2026-12-26T12:00:00Z");

const statusFetches = (page) => fetchCount(page, "GET", STATUS_URL);

async function openDrovel(overrides, { status = SYNCED, clock, state } = {}) {
  const api = drovelApi(state);
  api.overrides = overrides;
  const outside = new FakeOutside(status);
  const opened = await openApp(api, { clock, beforeLoad: (p) => outside.install(p) });
  return { api, outside, ...opened };
}

test("without a sync key drovel gets the invitation and is not asked for its status", async () => {
  for (const overrides of [
    null,
    { drovel: { env: { SYNC_ORGANIZATION: "org-1" } } },
    { drovel: { env: { SYNC_KEY: null } } },
  ]) {
    const { page, context } = await openDrovel(overrides, { clock: { time: NOW } });
    try {
      await eventually(
        async () => (await text(page)).includes("Configure Sync Service"),
        `the invitation for ${JSON.stringify(overrides)}`,
      );
      assert.match(await card(page, "drovel").innerText(), /Not Configured/);
      // Three of the status poll's periods, and more of the services' poll, on the page's clock.
      await page.clock.runFor(10_000);
      assert.equal(await statusFetches(page), 0);
    } finally {
      await context.close();
    }
  }
});

const connected = (downstream, upstream, connection = {}) => ({
  connection: { state: "connected", lastError: null, ...connection },
  downstream,
  upstream,
});

test("each status document drovel answers is graded on the next poll", async () => {
  const { page, context, outside } = await openDrovel(CONFIGURED, { clock: { time: NOW } });
  try {
    await eventually(async () => (await flat(page)).includes("Sync: Synced"), "the first grade");
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 100);
    const cases = [
      ["Connected", "healthy", connected({ status: "idle" }, { status: "synced" })],
      ["Syncing", "degraded", connected({ status: "syncing", mode: "live" }, { status: "synced" })],
      [
        "Initial Sync",
        "degraded",
        connected({ status: "synced", mode: "stale", pendingLogs: 0 }, { queueSize: 0 }),
      ],
      [
        "13 Pending",
        "degraded",
        connected({ status: "synced", pendingLogs: 8 }, { status: "synced", queueSize: 5 }),
      ],
      ["110 Pending", "unhealthy", connected({ status: "syncing", pendingLogs: 60 }, { queueSize: 50 })],
      ["Reconnecting", "unhealthy", { connection: { state: "reconnecting", lastError: "socket closed" } }],
      ["Disconnected", "unhealthy", { connection: { state: "closed", lastError: null } }],
      // Only an explicit null counts as no error.
      ["Disconnected", "unhealthy", { connection: { state: "connected" }, downstream: { status: "synced" } }],
      ["Synced", "healthy", SYNCED],
    ];
    for (const [shown, level, status] of cases) {
      outside.status = status;
      await page.clock.runFor(3000);
      await eventually(
        async () =>
          (await syncItem(page).locator(`.service-card__item-value .drovel-grade--${level}`).innerText()) ===
          shown,
        `${shown} (${level}) for ${JSON.stringify(status)}`,
      );
    }
  } finally {
    await context.close();
  }
});

test("a running drovel is asked once every 3 s; stopped, it keeps its last grade and is not asked", async () => {
  const { api, page, context, outside } = await openDrovel(CONFIGURED, { clock: { time: NOW } });
  try {
    await eventually(async () => (await flat(page)).includes("Sync: Synced"), "the first grade");
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 100);
    // Find the poll's phase: step until the next request goes out. The page counts its requests
    // as it makes them, so each step's count is final once the step has run.
    let asked = await statusFetches(page);
    for (let step = 0; (await statusFetches(page)) === asked; step++) {
      assert.ok(step < 40, "a poll within 4 s");
      await page.clock.runFor(100);
    }
    asked = await statusFetches(page);
    for (let tick = 1; tick <= 3; tick++) {
      await page.clock.runFor(2800);
      assert.equal(await statusFetches(page), asked + tick - 1, `no request before 3 s (${tick})`);
      await page.clock.runFor(200);
      assert.equal(await statusFetches(page), asked + tick, `status poll ${tick}`);
    }
    await eventually(
      async () => outside.statusRequests() === (await statusFetches(page)),
      "the polls at drovel",
    );

    api.services = [api.services[0], drovelService("Stopped")];
    await eventually(async () => {
      await page.clock.runFor(500);
      return (await syncItem(page).innerText()).replace(/\s+/g, " ") === "Sync: Synced (Last)";
    }, "the last grade");
    const stopped = await statusFetches(page);
    await page.clock.runFor(9000);
    assert.equal(await statusFetches(page), stopped, "a stopped drovel is not asked");
  } finally {
    await context.close();
  }
});

test("the Sync hint gives the details of the last document, and an unanswered request times out after 3 s", async () => {
  const minutes = (n) => new Date(NOW.getTime() - n * 60_000).toISOString();
  const status = {
    connection: {
      state: "connected",
      lastError: null,
      uptime: (2 * 86400 + 3 * 3600 + 125) * 1000,
      reconnectAttempts: 4,
    },
    downstream: { status: "synced", mode: "live", pendingLogs: 3, lastSyncTime: minutes(5.2) },
    upstream: { status: "synced", queueSize: 2, lastPushTime: minutes(3 * 60 + 1) },
    workers: { pull: { status: "running" } },
  };
  // The page's clock starts at NOW and runs on in real time.
  const { page, context, outside } = await openDrovel(CONFIGURED, { status, clock: { time: NOW } });
  try {
    await eventually(async () => (await flat(page)).includes("Sync: Synced"), "the first grade");
    const details = (await hintOf(page, syncItem(page)))
      .split("\n")
      .map((line) => line.trim())
      .filter(Boolean);
    assert.deepEqual(details, [
      "Sync Status Details",
      "Connection: connected",
      "Uptime: 2d 3h",
      "Reconnects: 4",
      "Mode: live",
      "Last Sync: 5m ago",
      "Downloads Pending: 3",
      "Uploads Pending: 2",
      "Last Push: 3h ago",
      "Pull Worker: running",
      "Push Worker: inactive",
    ]);
    await screenshot(page, "drovel-sync-hint");

    const config = await hintOf(
      page,
      card(page, "drovel").locator(".service-card__item", { hasText: "Config:" }),
    );
    assert.match(
      config,
      /Sync Configuration\s+Organization: org-1\s+Instance ID: inst-1\s+Sync Server: https:\/\/sync\.example\.test/,
    );

    // A sparse document on the next poll: the rows fall back, the other units show.
    outside.status = {
      connection: { state: "connected", lastError: null, uptime: 3_905_000 },
      downstream: { lastSyncTime: minutes(0.3) },
      upstream: { lastPushTime: minutes(2 * 24 * 60 + 5) },
    };
    await eventually(
      async () => (await syncItem(page).innerText()).includes("Connected"),
      "the sparse document's grade",
    );
    const sparse = (await hintOf(page, syncItem(page)))
      .split("\n")
      .map((line) => line.trim())
      .filter(Boolean);
    assert.deepEqual(sparse.slice(1), [
      "Connection: connected",
      "Uptime: 1h 5m",
      "Reconnects: 0",
      "Mode: unknown",
      "Last Sync: Just now",
      "Downloads Pending: 0",
      "Uploads Pending: 0",
      "Last Push: 2d ago",
      "Pull Worker: inactive",
      "Push Worker: inactive",
    ]);

    outside.status = { hang: true };
    const before = outside.statusRequests();
    await eventually(() => outside.statusRequests() > before, "a request that gets no answer");
    await eventually(
      async () => (await hintOf(page, syncItem(page))).includes("Error: Timeout fetching drovel status (3s)"),
      "the time-out in the hint",
      10_000,
    );
    assert.match(
      await hintOf(page, syncItem(page)),
      /^Sync Status Error\s+Error: Timeout fetching drovel status \(3s\)\s*$/,
    );
    // The grade stays on the last document held.
    assert.equal((await syncItem(page).innerText()).replace(/\s+/g, " "), "Sync: Connected");
  } finally {
    await context.close();
  }
});

test("Reconfigure asks first, and Continue opens the set-up", async () => {
  const { page, context } = await openDrovel(CONFIGURED);
  try {
    await eventually(async () => (await text(page)).includes("✓ Configured"), "the configured card");
    await chooseFromMenu(page, "drovel", "Reconfigure");
    const alert = page.getByRole("alertdialog");
    await alert.waitFor();
    const said = (await alert.innerText()).replace(/\s+/g, " ");
    assert.match(said, /^Confirm Reconfiguration /);
    assert.ok(
      said.includes(
        "This will reset your existing sync configuration. All current sync settings including your sync key, organization, and instance ID will be replaced. This action cannot be undone.",
      ),
    );
    await alert.getByRole("button", { name: "Cancel" }).click();
    await eventually(async () => (await page.getByRole("alertdialog").count()) === 0, "the alert to close");
    assert.equal(await page.getByRole("dialog").count(), 0, "Cancel opens nothing");

    await chooseFromMenu(page, "drovel", "Reconfigure");
    await page.getByRole("alertdialog").getByRole("button", { name: "Continue" }).click();
    const dialog = page.getByRole("dialog", { name: "Sign In" });
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /Sign in to configure sync for this device/);
    assert.equal(await page.getByRole("alertdialog").count(), 0);
  } finally {
    await context.close();
  }
});
