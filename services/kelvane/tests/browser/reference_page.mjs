// The API reference page in a real browser: a `kelvane run --api-enabled --api-port 0` process,
// headless chromium driven by playwright-core, and no network beyond 127.0.0.1.
//
//   node reference_page.mjs --kelvane build/dev/services/kelvane/kelvane \
//        --artifacts build/dev/test-artifacts/browser
//
// Checks: the page loads only from the API's origin (every request to another host is aborted
// and counted, and must be none), no Content-Security-Policy violation and no console error or
// page error, the page's and its assets' policy headers, and the page shows the document the
// server returns at /api/openapi.json: its title, its tags and every operation (its summary, or
// the method and path the viewer shows for an operation without one). Leaves a screenshot,
// reference_page.png, and the server's stderr, kelvane.stderr, in the artifacts directory.
//
// chromium is found on PATH (chromium, chromium-browser) or named by KELVANE_CHROMIUM; without
// one the test is skipped (exit 77). Exit 0 when every check passed, 1 otherwise.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { CHROMIUM_ARGS, findChromium, firstMatch, homeIn, startProcess, stopProcess } from "./support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = await import(
  path.join(here, "../../../../node_modules/playwright-core/index.mjs")
);

const SKIP = 77;
const START_TIMEOUT_MS = 60_000;
const RENDER_TIMEOUT_MS = 60_000;
const STOP_TIMEOUT_MS = 20_000;

const { values: args } = parseArgs({
  options: { kelvane: { type: "string" }, artifacts: { type: "string" } },
});
if (!args.kelvane || !args.artifacts) {
  console.error("usage: reference_page.mjs --kelvane PATH --artifacts DIR");
  process.exit(2);
}

const failures = [];
let passed = 0;
function check(ok, what) {
  if (ok) {
    passed += 1;
  } else {
    failures.push(what);
    console.log(`FAIL: ${what}`);
  }
}

// Starts kelvane with its home, data and cache in `root`; `port` resolves with the port of its
// start line. Its stderr is copied to `stderrPath` as it comes.
function startKelvane(root, stderrPath) {
  // Resolved first: the process runs in `root`.
  const proc = startProcess(path.resolve(args.kelvane), ["run", "--api-enabled", "--api-port", "0"], {
    env: homeIn(root),
    cwd: root,
    log: stderrPath,
    stdout: "ignore",
  });
  const port = firstMatch(proc.child.stderr, /Starting Kelvane API server on 127\.0\.0\.1:(\d+)/, "start line", proc.exited, START_TIMEOUT_MS);
  return { ...proc, port: port.then(Number) };
}

// What the viewer shows for each part of the document (a tag only once an operation carries it).
function expectations(doc) {
  const texts = [doc.info.title];
  const tags = new Set();
  const methods = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];
  for (const [p, item] of Object.entries(doc.paths ?? {})) {
    for (const method of methods) {
      const op = item[method];
      if (!op) continue;
      for (const t of op.tags ?? []) tags.add(t);
      texts.push(op.summary ? op.summary : `${method.toUpperCase()} ${p}`);
    }
  }
  return [...texts, ...tags];
}

async function browse(browserPath, origin, doc) {
  const blocked = [];
  const offOrigin = [];
  const consoleErrors = [];
  const responses = new Map();
  const browser = await chromium.launch({
    executablePath: browserPath,
    // chromium refuses its sandbox as root; everyone else keeps it.
    chromiumSandbox: process.getuid?.() !== 0,
    args: CHROMIUM_ARGS,
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    await context.route("**/*", (route) => {
      const url = new URL(route.request().url());
      if (url.hostname !== "127.0.0.1") {
        blocked.push(url.href);
        return route.abort("blockedbyclient");
      }
      return route.continue();
    });
    await context.addInitScript(() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) =>
        window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`),
      );
    });
    const page = await context.newPage();
    page.on("request", (r) => {
      const url = new URL(r.url());
      if (url.protocol !== "data:" && url.origin !== origin) offOrigin.push(r.url());
    });
    page.on("websocket", (ws) => offOrigin.push(ws.url()));
    page.on("console", (m) => {
      if (m.type() === "error") consoleErrors.push(m.text());
    });
    page.on("pageerror", (e) => consoleErrors.push(`page error: ${e.message}`));
    page.on("response", (r) => responses.set(new URL(r.url()).pathname, r));

    const res = await page.goto(`${origin}/api/docs`);
    check(res?.status() === 200, `GET /api/docs answered ${res?.status()}`);

    const viewer = page.locator("rapi-doc");
    const shown = (text) => viewer.getByText(text, { exact: true }).first();
    await shown(doc.info.title)
      .waitFor({ state: "visible", timeout: RENDER_TIMEOUT_MS })
      .catch(() => {});
    for (const text of expectations(doc)) {
      check(await shown(text).isVisible(), `the page shows "${text}"`);
    }
    await page.screenshot({ path: screenshot });

    for (const p of ["/api/docs", "/api/docs/viewer.js", "/api/docs/init.js"]) {
      const headers = (await responses.get(p)?.allHeaders()) ?? {};
      check(
        (headers["content-security-policy"] ?? "").includes("script-src 'self';"),
        `${p} has the page's Content-Security-Policy (got "${headers["content-security-policy"]}")`,
      );
      check(headers["x-content-type-options"] === "nosniff", `${p} has nosniff`);
    }
    const violations = await page.evaluate(() => window.__violations);
    check(violations.length === 0, `no CSP violation (got ${JSON.stringify(violations)})`);
  } finally {
    await browser.close();
  }
  check(blocked.length === 0, `no request to another host (blocked ${JSON.stringify(blocked)})`);
  check(offOrigin.length === 0, `no request off the API's origin (${JSON.stringify(offOrigin)})`);
  check(consoleErrors.length === 0, `no console error (got ${JSON.stringify(consoleErrors)})`);
}

const browserPath = findChromium("KELVANE_CHROMIUM");
if (!browserPath) {
  console.log("SKIP: no chromium on PATH and KELVANE_CHROMIUM unset (scripts/install-deps installs Debian's)");
  process.exit(SKIP);
}
fs.mkdirSync(args.artifacts, { recursive: true });
const screenshot = path.join(args.artifacts, "reference_page.png");
fs.rmSync(screenshot, { force: true }); // a failed run leaves none rather than an old one
const root = fs.mkdtempSync(path.join(os.tmpdir(), "kelvane-browser-"));
const kelvane = startKelvane(root, path.join(args.artifacts, "kelvane.stderr"));
try {
  const port = await kelvane.port;
  const origin = `http://127.0.0.1:${port}`;
  const docRes = await fetch(`${origin}/api/openapi.json`);
  check(docRes.status === 200, `GET /api/openapi.json answered ${docRes.status}`);
  const doc = await docRes.json();
  await browse(browserPath, origin, doc);
} catch (e) {
  check(false, `the run completes: ${e.stack ?? e}`);
} finally {
  const status = await stopProcess(kelvane, STOP_TIMEOUT_MS);
  check(status.code === 0, `kelvane exits 0 on SIGTERM (got ${JSON.stringify(status)})`);
  fs.rmSync(root, { recursive: true, force: true });
}
if (fs.existsSync(screenshot)) console.log(`screenshot: ${screenshot}`);
console.log(`${passed} passed, ${failures.length} failed`);
process.exit(failures.length === 0 ? 0 : 1);
