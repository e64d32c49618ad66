// What the browser tests of the whole tree share: finding Debian's chromium, its launch flags,
// the processes a test starts and stops (kelvane, the example's archive server), and the origin
// of the desktop window's pages, the only one the API admits by default.
//
//   const browser = findChromium("KELVANE_CHROMIUM");   // null: none, the test is skipped (77)
//   const proc = startProcess(program, ["run"], { env: homeIn(root), cwd: root, log });
//   const port = await firstMatch(proc.child.stderr, /on 127\.0\.0\.1:(\d+)/, "start line", proc.exited);
//   const status = await stopProcess(proc);
//
// A started process has a process group of its own, so that a stop that takes too long can kill
// it whole; stdin is /dev/null and its standard error is copied to `log` as it comes.
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

export const DESKTOP_ORIGIN = "tovira://localhost";

// Quiet, offline chromium: no GPU, no QUIC, no first-run pages, no background traffic.
export const CHROMIUM_ARGS = [
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

const START_TIMEOUT_MS = 60_000;
const STOP_TIMEOUT_MS = 30_000;

// The program named by the environment variable `envName`, else chromium or chromium-browser on
// PATH, else null.
export function findChromium(envName) {
  if (process.env[envName]) return process.env[envName];
  for (const dir of (process.env.PATH ?? "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  return null;
}

// This environment with home, data and cache directories inside `root`.
export function homeIn(root) {
  return {
    ...process.env,
    HOME: root,
    XDG_DATA_HOME: path.join(root, "data"),
    XDG_CACHE_HOME: path.join(root, "cache"),
  };
}

// `exited` resolves with {code, signal}; a process that could not be started never exits, so its
// error resolves it instead ({code: null, signal: null, error}).
export function startProcess(program, args, { env, cwd, log, stdout = "pipe" }) {
  const child = spawn(program, args, { env, cwd, stdio: ["ignore", stdout, "pipe"], detached: true });
  const exited = new Promise((resolve) => {
    child.on("exit", (code, signal) => resolve({ code, signal }));
    child.on("error", (error) => resolve({ code: null, signal: null, error: error.message }));
  });
  child.stderr.pipe(fs.createWriteStream(log));
  return { child, exited };
}

// Resolves with the first group of the first match of `pattern` in what `stream` prints; rejects
// when the process ends first or nothing matches within the time-out.
export function firstMatch(stream, pattern, what, exited, timeoutMs = START_TIMEOUT_MS) {
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`no ${what} within ${timeoutMs} ms`)), timeoutMs);
    stream.on("data", (chunk) => {
      text += chunk.toString();
      const m = pattern.exec(text);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    exited.then((status) => {
      clearTimeout(timer);
      reject(new Error(`${what}: the process ended first (${JSON.stringify(status)})`));
    });
  });
}

// SIGTERM and its orderly stop (kelvane stops its services first); SIGKILL to the group when
// that takes longer than `timeoutMs`, reported as such.
export async function stopProcess({ child, exited }, timeoutMs = STOP_TIMEOUT_MS) {
  if (child.pid === undefined || child.exitCode !== null || child.signalCode !== null) return exited;
  child.kill("SIGTERM");
  const late = new Promise((resolve) => setTimeout(() => resolve(null), timeoutMs));
  const status = await Promise.race([exited, late]);
  if (status) return status;
  try {
    process.kill(-child.pid, "SIGKILL");
  } catch {}
  await exited;
  return { code: null, signal: "SIGKILL (stop took too long)" };
}
