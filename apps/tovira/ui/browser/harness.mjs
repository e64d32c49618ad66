// What the browser tests share: Debian's chromium driven by playwright-core, the built interface
// served from a routed origin, and a fake of the Kelvane REST API that every request to the
// API's address is routed to. Nothing reaches the network: any other request is aborted and
// counted.
//
// Set by the runner (run.mjs): TOVIRA_UI_DIST (the built interface), TOVIRA_UI_API_URL (the
// address it was built to call), TOVIRA_UI_MANIFEST_HOST, TOVIRA_UI_ARTIFACTS and
// TOVIRA_CHROMIUM.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after } from "node:test";
import { fileURLToPath } from "node:url";
import { CHROMIUM_ARGS } from "../../../../services/kelvane/tests/browser/support.mjs";
import { checkAccessibility } from "./accessibility.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = await import(path.join(here, "../../../../node_modules/playwright-core/index.mjs"));

// A loopback origin, so that the page is a secure context (the clipboard API needs one) as it is
// in the desktop window, where it comes from tovira://localhost.
export const UI_ORIGIN = "http://localhost:4173";
export const API_URL = (process.env.TOVIRA_UI_API_URL ?? "http://localhost:7333").replace(/\/$/, "");
export const DEFAULT_MANIFEST_URL = `${(process.env.TOVIRA_UI_MANIFEST_HOST ?? "").replace(/\/$/, "")}/kelvane/manifests/tovira.json`;
export const ARTIFACTS = process.env.TOVIRA_UI_ARTIFACTS ?? path.join(os.tmpdir(), "tovira-ui-browser");
const DIST = process.env.TOVIRA_UI_DIST;

const MIME = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".json": "application/json",
  ".woff2": "font/woff2",
};

async function launchBrowser() {
  if (!DIST || !fs.existsSync(path.join(DIST, "index.html"))) {
    throw new Error(`TOVIRA_UI_DIST (${DIST}) holds no built interface`);
  }
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return chromium.launch({
    executablePath: process.env.TOVIRA_CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

// The built interface, as the desktop window serves it: a path that names no file gets the
// document, so that "/settings" loads the interface.
function serveInterface(route) {
  const url = new URL(route.request().url());
  let file = path.normalize(path.join(DIST, decodeURIComponent(url.pathname)));
  if (!file.startsWith(DIST) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
    file = path.join(DIST, "index.html");
  }
  return route.fulfill({
    status: 200,
    contentType: MIME[path.extname(file)] ?? "application/octet-stream",
    body: fs.readFileSync(file),
  });
}

const CORS = {
  "access-control-allow-origin": UI_ORIGIN,
  "access-control-allow-methods": "GET, POST, DELETE",
  "access-control-allow-headers": "content-type, authorization",
  "access-control-max-age": "3600",
};

// A stand-in for the REST API. Each answer is `{ status, body }` (a body that is not a text is
// sent as JSON), `{ abort: true }` for a refused connection, or `{ hang: true }` for none at all.
// Handlers are found by "METHOD /path" (no query); `down` refuses every request.
export class FakeApi {
  constructor() {
    this.down = false;
    this.requests = [];
    this.handlers = new Map();
    this.status = {
      status: "running",
      version: "0.1.0",
      started_at: "2026-12-26T10:00:00Z",
      host: { lan_ip: "192.168.1.20", platform: "linux", arch: "x86_64" },
      reconciler: { services_running: 2, services_total: 2, services_failed: 0, manifest_version: "1.0.0" },
    };
    this.services = [service("web"), service("db")];
    this.manifest = { version: "1.0.0", source: "https://downloads.test/m.json", services: {} };
    this.overrides = null;
    this.logs = [];
  }

  on(key, handler) {
    this.handlers.set(key, handler);
    return this;
  }

  count(key) {
    return this.requests.filter((r) => `${r.method} ${r.path}` === key).length;
  }

  defaultAnswer(method, pathname) {
    const key = `${method} ${pathname}`;
    switch (key) {
      case "GET /api/orchestrator/status":
        return { status: 200, body: this.status };
      case "GET /api/services":
        return { status: 200, body: { data: this.services, total: this.services.length } };
      case "GET /api/manifest":
        return this.manifest
          ? { status: 200, body: this.manifest }
          : { status: 404, body: { error: "No manifest available" } };
      case "GET /api/services/overrides":
        return this.overrides
          ? { status: 200, body: this.overrides }
          : { status: 404, body: { error: "No service overrides found" } };
      case "GET /api/manifest/history":
        return { status: 200, body: { data: this.manifest ? [this.manifest] : [], total: 1 } };
    }
    const logs = pathname.match(/^\/api\/services\/([^/]+)\/logs$/);
    if (method === "GET" && logs) return { status: 200, body: { data: this.logs, total: this.logs.length } };
    if (method === "POST" || method === "DELETE") return { status: 204 };
    return { status: 404, body: { error: "Not found" } };
  }

  async handle(route) {
    const request = route.request();
    const url = new URL(request.url());
    if (request.method() === "OPTIONS") {
      return route.fulfill({ status: 204, headers: CORS });
    }
    const entry = {
      method: request.method(),
      path: url.pathname,
      query: url.search,
      headers: request.headers(),
      body: request.postData() ?? null,
    };
    this.requests.push(entry);
    if (this.down) return route.abort("connectionrefused");
    const handler = this.handlers.get(`${entry.method} ${entry.path}`);
    const answer =
      (handler ? await handler(entry, this) : null) ?? this.defaultAnswer(entry.method, entry.path);
    if (answer.abort) return route.abort("connectionrefused");
    if (answer.hang) return new Promise(() => {});
    const text =
      answer.body === undefined
        ? ""
        : typeof answer.body === "string"
          ? answer.body
          : JSON.stringify(answer.body);
    return route.fulfill({
      status: answer.status,
      headers: { ...CORS, "content-type": answer.contentType ?? "application/json" },
      body: text,
    });
  }
}

// A ServiceInstance as GET /api/services lists it; `extra` goes over the record's top level and
// `extra.status` over its status.
export function service(name, state = "Running", extra = {}) {
  const { status = {}, ...top } = extra;
  return {
    name,
    label: name.charAt(0).toUpperCase() + name.slice(1),
    description: null,
    type: "binary",
    source: `https://archives.test/${name}.tar.gz`,
    port: 8000 + name.length,
    restart: { mode: "always", attempts: 5 },
    ...top,
    status: {
      state,
      pid: state === "Running" ? 1000 + name.length : null,
      port: 8000 + name.length,
      started_at: state === "Running" ? "2026-12-26T10:00:00Z" : null,
      health: { status: "unknown", consecutive_failures: 0, next_check: null },
      restart: { count: 0, consecutive_failures: 0, next_eligible: null },
      error_message: null,
      ...status,
    },
  };
}

// One browser for the tests of a file (each file runs in a process of its own): launched for
// its first page, closed after its last test.
let fileBrowser = null;
// The pages whose clock a test has taken in hand.
const pagesWithClock = new WeakSet();
after(async () => {
  await (await fileBrowser)?.close();
});

// A page of the interface against `api`. Console errors and page errors are collected; any
// request to an address other than the interface's and the API's is aborted and counted.
export async function openApp(api, { path: at = "/", colorScheme = "light", clock, beforeLoad } = {}) {
  fileBrowser ??= launchBrowser();
  const context = await (
    await fileBrowser
  ).newContext({
    colorScheme,
    viewport: { width: 1200, height: 800 },
    acceptDownloads: true,
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: UI_ORIGIN });
  const page = await context.newPage();
  const seen = { consoleErrors: [], pageErrors: [], foreign: [], assets: [], console: [] };
  page.on("console", (message) => {
    seen.console.push(message.text());
    if (message.type() === "error") seen.consoleErrors.push(message.text());
  });
  page.on("pageerror", (error) => seen.pageErrors.push(String(error)));
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith(`${UI_ORIGIN}/`)) {
      seen.assets.push(new URL(url).pathname);
      return serveInterface(route);
    }
    if (url.startsWith(`${API_URL}/`)) return api.handle(route);
    seen.foreign.push(url);
    return route.abort("blockedbyclient");
  });
  // Every page is checked for accessibility in the state its test leaves it in.
  if (clock) pagesWithClock.add(page);
  const close = context.close.bind(context);
  context.close = async (...args) => {
    try {
      for (const open of context.pages()) {
        if (pagesWithClock.has(open)) await open.clock.resume();
        await checkAccessibility(open, "at the end");
      }
    } finally {
      await close(...args);
    }
  };
  await page.addInitScript(recordFetches);
  if (clock) await page.clock.install(clock);
  if (beforeLoad) await beforeLoad(page);
  await page.goto(`${UI_ORIGIN}${at}`);
  return { page, context, seen };
}

// Every fetch() the page makes, as "METHOD URL", written down as the page makes it.
function recordFetches() {
  const fetches = [];
  const original = window.fetch;
  window.__toviraFetches = fetches;
  window.fetch = function (input, init) {
    const request = input instanceof Request ? input : null;
    const method = (init?.method ?? request?.method ?? "GET").toUpperCase();
    fetches.push(`${method} ${request ? request.url : String(input)}`);
    return original.call(this, input, init);
  };
}

// How many fetch() calls the page has made to `url` (no query) with `method`. The page counts
// them as it makes them, so once the test has moved the page's clock this is what the timers
// it ran asked for: a request that is not there was never made, rather than not yet arrived,
// so a test proves an absence by the page's clock, not by waiting in real time.
export function fetchCount(page, method, url) {
  return page.evaluate(
    ([method, url]) => window.__toviraFetches.filter((f) => f.split("?")[0] === `${method} ${url}`).length,
    [method, url],
  );
}

// The text on the clipboard, as the page reads it.
export function clipboardText(page) {
  return page.evaluate(() => navigator.clipboard.readText());
}

// The card of one service on the dashboard.
export function card(page, name) {
  return page.locator(`[data-service="${name}"]`);
}

// Opens a card's menu and chooses one of its items.
export async function chooseFromMenu(page, name, item) {
  await card(page, name).getByRole("button", { name: "Service actions" }).click();
  await page.getByRole("menuitem", { name: item }).click();
}

// Waits until `probe` returns a truthy value (real time), and returns it.
export async function eventually(probe, what, timeoutMs = 15_000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// A hint stays open while the pointer may still be on its way to it, so the pointer leaves in
// a few steps before the next hover.
export async function hintOf(page, target) {
  await page.mouse.move(0, 0, { steps: 4 });
  await eventually(async () => (await page.getByRole("tooltip").count()) === 0, "the last hint to close");
  await target.hover();
  const hint = page.getByRole("tooltip");
  await hint.waitFor();
  return hint.innerText();
}

// Also checks the page's accessibility in the state shown (a page with a clock of the test's
// is checked at its end only).
export async function screenshot(page, name) {
  if (!pagesWithClock.has(page)) await checkAccessibility(page, name);
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true });
}
