// A real Kelvane behind the interface: the example's archive server and `kelvane run` on
// directories of a temporary root, with the example's two services (the greeter and the static
// site) on free loopback ports. `RealApi` hands the page's API requests to it.
//
//   const kelvane = await startKelvane(binDir);     // binDir: the build's services/kelvane
//   const { page } = await openApp(browser, new RealApi(kelvane.port));
//   await kelvane.stop();
//
// `startKelvane(binDir, { load: false })` starts it with no manifest (a first start), which
// `kelvane.loadManifest()` then stores through the API as a client of it would; `edit` changes
// the manifest's text before it is written (manifest.yaml, under `kelvane.root`).
//
// The interface was built to call the API at API_URL; RealApi sends each request to the
// process's own port instead, with the desktop window's origin (the only one Kelvane admits),
// and answers the browser's preflights itself.
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { UI_ORIGIN } from "./harness.mjs";
import {
  DESKTOP_ORIGIN,
  firstMatch,
  homeIn,
  startProcess,
  stopProcess,
} from "../../../../services/kelvane/tests/browser/support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const MANIFEST_TEMPLATE = path.join(here, "../../../../services/kelvane/example/manifest.yaml");

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function startKelvane(binDir, { load = true, edit = (text) => text } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "tovira-ui-kelvane-"));
  const example = path.join(binDir, "example");
  fs.mkdirSync(path.join(root, "archives"));
  for (const name of ["greeter.tar.gz", "site.tar.gz"]) {
    fs.copyFileSync(path.join(example, "archives", name), path.join(root, "archives", name));
  }
  const env = homeIn(root);

  const archives = startProcess(path.join(example, "archive-server"), [path.join(root, "archives")], {
    env,
    cwd: root,
    log: path.join(root, "archive-server.stderr"),
  });
  const archivesUrl = await firstMatch(
    archives.child.stdout,
    /^(http:\/\/127\.0\.0\.1:\d+)$/m,
    "archive server URL",
    archives.exited,
  );

  const greeterPort = await freePort();
  const sitePort = await freePort();
  const template = fs.readFileSync(MANIFEST_TEMPLATE, "utf8");
  const manifest = template
    .replaceAll("@ARCHIVES@", archivesUrl)
    .replace("port: 7335", `port: ${greeterPort}`)
    .replace("port: 7334", `port: ${sitePort}`)
    .replace("http://127.0.0.1:7335/", `http://127.0.0.1:${greeterPort}/`);
  const manifestPath = path.join(root, "manifest.yaml");
  fs.writeFileSync(manifestPath, edit(manifest));

  const args = ["run", "--api-enabled", "--api-port", "0", ...(load ? ["--manifest", "manifest.yaml"] : [])];
  const kelvane = startProcess(path.join(binDir, "kelvane"), args, {
    env,
    cwd: root,
    log: path.join(root, "kelvane.stderr"),
  });
  let stderr = "";
  kelvane.child.stderr.on("data", (chunk) => (stderr += chunk.toString()));
  let port;
  try {
    port = Number(
      await firstMatch(
        kelvane.child.stderr,
        /Starting Kelvane API server on 127\.0\.0\.1:(\d+)/,
        "API start line",
        kelvane.exited,
      ),
    );
  } catch (error) {
    await stopProcess(archives);
    throw new Error(`${error.message}\n${stderr}`);
  }
  return {
    port,
    greeterPort,
    sitePort,
    root,
    stderr: () => stderr,
    // POST /api/manifest/file with the manifest written above, as `curl` would.
    async loadManifest() {
      const response = await fetch(`http://127.0.0.1:${port}/api/manifest/file`, {
        method: "POST",
        headers: { "content-type": "application/json", origin: DESKTOP_ORIGIN },
        body: JSON.stringify({ path: manifestPath }),
      });
      if (!response.ok) throw new Error(`loading the manifest: ${response.status} ${await response.text()}`);
    },
    async stop() {
      const status = await stopProcess(kelvane);
      await stopProcess(archives);
      fs.rmSync(root, { recursive: true, force: true });
      return status;
    },
  };
}

const CORS = {
  "access-control-allow-origin": UI_ORIGIN,
  "access-control-allow-methods": "GET, POST, DELETE",
  "access-control-allow-headers": "content-type, authorization",
};

export class RealApi {
  // `rewrite(path, body)`, when given, may change a JSON answer's body before the page sees it.
  constructor(port, { rewrite } = {}) {
    this.port = port;
    this.requests = [];
    this.rewrite = rewrite;
  }

  count(key) {
    return this.requests.filter((r) => `${r.method} ${r.path}` === key).length;
  }

  async handle(route) {
    const request = route.request();
    if (request.method() === "OPTIONS") return route.fulfill({ status: 204, headers: CORS });
    const url = new URL(request.url());
    this.requests.push({ method: request.method(), path: url.pathname, query: url.search });
    try {
      // Sent as the desktop window's page would send it: Kelvane refuses other origins.
      const headers = { ...request.headers(), origin: DESKTOP_ORIGIN };
      delete headers.referer;
      const response = await route.fetch({
        url: `http://127.0.0.1:${this.port}${url.pathname}${url.search}`,
        headers,
        timeout: 30_000,
      });
      const answer = { response, headers: { ...response.headers(), ...CORS } };
      if (this.rewrite && response.headers()["content-type"]?.includes("application/json")) {
        answer.body = JSON.stringify(this.rewrite(url.pathname, await response.json()));
      }
      return route.fulfill(answer);
    } catch {
      return route.abort("connectionrefused");
    }
  }
}
