// Runs the web interface's browser tests (*.test.mjs beside this file) with node's test runner,
// one file at a time, in Debian's chromium driven by playwright-core.
//
//   node run.mjs --dist build/dev/apps/tovira/ui-dist --artifacts DIR \
//        --api-url http://localhost:7333 --manifest-host https://download.rbq.com \
//        [--kelvane-bin-dir build/dev/services/kelvane] [file...]
//
// chromium is found on PATH (chromium, chromium-browser) or named by TOVIRA_CHROMIUM; without
// one the tests are skipped (exit 77).
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { findChromium } from "../../../../services/kelvane/tests/browser/support.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { values: args, positionals } = parseArgs({
  allowPositionals: true,
  options: {
    dist: { type: "string" },
    artifacts: { type: "string" },
    "api-url": { type: "string" },
    "manifest-host": { type: "string" },
    // The build's services/kelvane folder, for the tests against a real Kelvane.
    "kelvane-bin-dir": { type: "string" },
  },
});
for (const name of ["dist", "artifacts", "api-url", "manifest-host"]) {
  if (args[name] === undefined) {
    console.error(`usage: run.mjs --dist DIR --artifacts DIR --api-url URL --manifest-host URL [file...]`);
    process.exit(2);
  }
}

const chromium = findChromium("TOVIRA_CHROMIUM");
if (!chromium) {
  console.log("no chromium on PATH: the browser tests are skipped");
  process.exit(77);
}

const files =
  positionals.length > 0
    ? positionals.map((f) => path.resolve(f))
    : fs
        .readdirSync(here)
        .filter((f) => f.endsWith(".test.mjs"))
        .sort()
        .map((f) => path.join(here, f));
const result = spawnSync(process.execPath, ["--test", "--test-concurrency=1", ...files], {
  stdio: "inherit",
  env: {
    ...process.env,
    TOVIRA_CHROMIUM: chromium,
    TOVIRA_UI_DIST: path.resolve(args.dist),
    TOVIRA_UI_ARTIFACTS: path.resolve(args.artifacts),
    TOVIRA_UI_API_URL: args["api-url"],
    TOVIRA_UI_MANIFEST_HOST: args["manifest-host"],
    ...(args["kelvane-bin-dir"] ? { TOVIRA_KELVANE_BIN_DIR: path.resolve(args["kelvane-bin-dir"]) } : {}),
  },
});
process.exit(result.status ?? 1);
