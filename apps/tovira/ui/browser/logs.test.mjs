// The log viewer in a real browser, opened from a service card on the dashboard: levels, JSON
// lines, untrusted markup shown as text, colours, overwrites, selection and copying, the
// no-match text, the download, and the live toggle that fetches nothing by itself.
import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";
import {
  API_URL,
  FakeApi,
  chooseFromMenu,
  clipboardText,
  eventually,
  fetchCount,
  openApp,
  screenshot,
  service,
} from "./harness.mjs";

const entry = (level, message, second) => ({
  timestamp: `2026-12-26T10:00:${String(second).padStart(2, "0")}Z`,
  level,
  message,
  source: "stdout",
});

const LOGS = [
  entry("INFO", "server starting", 1),
  entry("WARNING", "disk almost full", 2),
  entry("ERROR", "request failed", 3),
  entry("debug", JSON.stringify({ name: "api", msg: "listening", pid: 42, hostname: "box" }), 4),
  entry("trace", '<img src=x onerror="window.__injected = true">', 5),
  entry("INFO", "\u001b[31mred alert\u001b[0m", 6),
  entry("INFO", "abc\rX", 7),
  entry("INFO", "ab\bc", 8),
  entry("fatal", "the end", 9),
];

async function openLogs(options = {}) {
  const api = new FakeApi();
  api.services = [service("web")];
  api.logs = LOGS;
  const opened = await openApp(api, options);
  await chooseFromMenu(opened.page, "web", "View Logs");
  const lines = opened.page.locator(".log-viewer__line");
  await eventually(async () => (await lines.count()) === LOGS.length, "the log lines");
  return { api, ...opened, lines };
}

const lineTexts = (lines) =>
  lines.evaluateAll((items) => items.map((li) => li.innerText.replace(/\s+/g, " ").trim()));

test("lines show their level, a readable form of JSON, colours and overwrites; markup stays text", async () => {
  const { api, page, context, lines, seen } = await openLogs();
  try {
    assert.equal(api.count("GET /api/services/web/logs"), 1);
    assert.equal(api.requests.find((r) => r.path === "/api/services/web/logs").query, "?lines=100");
    const texts = await lineTexts(lines);
    assert.deepEqual(texts, [
      "1 INFO server starting",
      "2 WARNING disk almost full",
      "3 ERROR request failed",
      "4 DEBUG [api] listening (pid: 42, host: box)",
      '5 TRACE <img src=x onerror="window.__injected = true">',
      "6 INFO red alert",
      "7 INFO Xbc",
      "8 INFO ac",
      "9 FATAL the end",
    ]);
    assert.equal(await page.locator(".log-viewer img, .log-viewer a").count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    const red = await lines
      .nth(5)
      .locator("span[style]")
      .first()
      .evaluate((el) => getComputedStyle(el).color);
    assert.match(red, /^rgb\((1[5-9]\d|2\d\d), \d{1,2}, \d{1,2}\)$/, `red is ${red}`);

    // WARNING counts as warn; fatal only under all levels.
    await page.getByRole("combobox", { name: "Log level" }).click();
    await page.getByRole("option", { name: "Warn (1)" }).click();
    assert.deepEqual(await lineTexts(lines), ["1 WARNING disk almost full"]);
    assert.match(await page.locator(".log-viewer__count").innerText(), /1 of 9 lines/);
    await screenshot(page, "logs-filtered");
    assert.deepEqual(seen.pageErrors, []);
  } finally {
    await context.close();
  }
});

test("a selection copies its lines, a search without matches says so, and the download holds the shown lines", async () => {
  const { page, context, lines } = await openLogs();
  try {
    await lines.nth(2).click();
    await lines.nth(4).click({ modifiers: ["Shift"] });
    await lines.nth(3).click({ modifiers: ["Control"] });
    await page.getByText("Selected: 2").waitFor();
    await page.getByRole("button", { name: "Copy 2 selected lines" }).click();
    await page.getByText("2 lines copied to clipboard").waitFor();
    assert.equal(
      await clipboardText(page),
      [
        "[2026-12-26T10:00:03Z] [ERROR] request failed",
        '[2026-12-26T10:00:05Z] [TRACE] <img src=x onerror="window.__injected = true">',
      ].join("\n"),
    );
    await screenshot(page, "logs-selection");

    const search = page.getByPlaceholder("Search logs...");
    await search.fill("nothing like this");
    await page.getByText("No logs match your filters").waitFor();
    assert.match(await page.locator(".log-viewer__count").innerText(), /0 of 9 lines/);

    await search.fill("a");
    const shown = await lines.count();
    const downloading = page.waitForEvent("download");
    await page.getByRole("button", { name: "Download logs" }).click();
    const download = await downloading;
    assert.match(download.suggestedFilename(), /^web-logs-\d{13}\.log$/);
    const body = fs.readFileSync(await download.path(), "utf8");
    assert.equal(body.split("\n").length, shown);
    assert.ok(body.split("\n").every((line) => /^\[2026-12-26T10:00:0\d\Z] \[[A-Za-z]+\] /.test(line)));
    await page.getByText("Downloaded logs for web").waitFor();
  } finally {
    await context.close();
  }
});

test("live and paused fetch nothing by themselves; refresh and the line count do", async () => {
  const { api, page, context } = await openLogs({ clock: { time: new Date("2026-12-26T12:00:00Z") } });
  try {
    const fetched = () => fetchCount(page, "GET", `${API_URL}/api/services/web/logs`);
    await page.getByRole("button", { name: "Toggle auto-refresh" }).click();
    await page.getByText("Live", { exact: true }).waitFor();
    // Many times any refresh period, on the page's clock; the page counts what it asks for.
    await page.clock.runFor(30_000);
    assert.equal(await fetched(), 1);
    await page.getByRole("button", { name: "Toggle auto-refresh" }).click();
    await page.getByText("Paused", { exact: true }).waitFor();
    await page.clock.runFor(30_000);
    assert.equal(await fetched(), 1);

    await page.getByRole("combobox", { name: "Lines to fetch" }).click();
    await page.getByRole("option", { name: "500" }).click();
    assert.equal(await fetched(), 1, "a new line count waits for the next fetch");
    await page.getByRole("button", { name: "Refresh logs" }).click();
    await eventually(async () => (await fetched()) === 2, "the refresh");
    await eventually(() => api.count("GET /api/services/web/logs") === 2, "the refresh at the API");
    assert.equal(api.requests.filter((r) => r.path === "/api/services/web/logs").at(-1).query, "?lines=500");
  } finally {
    await context.close();
  }
});

test("the log viewer in the light and the dark scheme", async () => {
  for (const colorScheme of ["light", "dark"]) {
    const { page, context } = await openLogs({ colorScheme });
    try {
      // The sheet slides in; the picture is taken once it stands still.
      await page.waitForTimeout(500);
      await screenshot(page, `logs-${colorScheme}`);
    } finally {
      await context.close();
    }
  }
});
