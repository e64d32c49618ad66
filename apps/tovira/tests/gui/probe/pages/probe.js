// The probe page: runs its checks on load and reports each as one console line
// "PROBE <name> <json>", which the probe program prints on standard output.
//
//   /index.html?echo=PORT   every check; the page then navigates to /settings
//   /settings               reports that the page was served for a client-side route
//   /index.html?dialogs     asks the shell to open its two probe dialogs
(() => {
  "use strict";

  function report(name, value) {
    console.log(`PROBE ${name} ${JSON.stringify(value)}`);
  }

  // A check that throws reports its error instead of stopping the others.
  async function check(name, run) {
    try {
      report(name, await run());
    } catch (error) {
      report(name, { failed: String(error) });
    }
  }

  function withTimeout(promise, ms, what) {
    return Promise.race([
      promise,
      new Promise((_, reject) => setTimeout(() => reject(new Error(`${what}: no answer`)), ms)),
    ]);
  }

  async function mimeTypes() {
    const paths = ["/index.html", "/probe.js", "/probe.css", "/data.json", "/icon.svg",
      "/sample.unknownext"];
    const types = {};
    for (const path of paths) {
      const response = await fetch(path);
      types[path] = response.headers.get("content-type");
    }
    return types;
  }

  async function ping() {
    let stop;
    const event = new Promise((resolve) => {
      stop = window.__TOVIRA__.listen("probe:ping", resolve);
    });
    const result = await invoke("check_service_status");
    const received = await withTimeout(event, 10000, "probe:ping");
    stop();
    return { result, event: received };
  }

  async function unknownCommand() {
    try {
      return { resolved: await invoke("no_such_command") };
    } catch (error) {
      return { type: typeof error, error };
    }
  }

  function subframe() {
    return withTimeout(new Promise((resolve) => {
      window.addEventListener("message", (message) => {
        if (message.data?.probeFrame) resolve(message.data.probeFrame);
      });
      const frame = document.createElement("iframe");
      frame.src = "/frame.html";
      document.body.append(frame);
    }), 10000, "the frame");
  }

  function externalLink() {
    const link = document.createElement("a");
    link.href = "https://example.com/";
    link.textContent = "example";
    document.body.append(link);
    link.click();
    return { clicked: link.href };
  }

  // The test waits for the first download's file before it clicks, and the click downloads the
  // same name again.
  function download(bytes) {
    const blob = new Blob([bytes], { type: "application/octet-stream" });
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    link.download = "probe report.log";
    document.body.append(link);
    link.click();
    return { size: blob.size };
  }

  async function echo(port) {
    const response = await fetch(`http://127.0.0.1:${port}/echo`);
    return { status: response.status, body: await response.text() };
  }

  // The content policy's connect-src must stop this one before it leaves the page.
  async function blocked(port) {
    const violation = new Promise((resolve) => {
      document.addEventListener("securitypolicyviolation", (e) => resolve(e.effectiveDirective),
        { once: true });
    });
    let outcome;
    try {
      const response = await fetch(`http://127.0.0.1:${port}/blocked`);
      outcome = `answered ${response.status}`;
    } catch (error) {
      outcome = "refused";
    }
    return { outcome, violated: await withTimeout(violation, 10000, "the policy violation") };
  }

  // What WebKit allows only inside a user's click: the clipboard and window.open; and the second
  // download, which must come after the first one's file exists.
  function afterClick() {
    return new Promise((resolve) => {
      const button = document.getElementById("gesture");
      button.addEventListener("click", async () => {
        button.disabled = true;
        const opened = window.open("https://example.org/");
        report("window-open", { returned: opened === null ? null : typeof opened });
        await check("second-download", () => download("the second download\n"));
        await check("clipboard", async () => {
          await navigator.clipboard.writeText("probe clipboard");
          return { written: true };
        });
        resolve();
      }, { once: true });
      report("click-ready", { ready: true });
    });
  }

  async function everything(params) {
    await check("mime", mimeTypes);
    await check("ping", ping);
    await check("unknown-command", unknownCommand);
    await check("subframe", subframe);
    await check("external-link", externalLink);
    await check("download", () => download("probe download\nsecond line \u00e9\n"));
    if (params.has("echo")) await check("echo", () => echo(params.get("echo")));
    if (params.has("blocked")) await check("blocked", () => blocked(params.get("blocked")));
    await afterClick();
    report("location", { href: location.href });
    location.assign("/settings");
  }

  async function main() {
    const params = new URLSearchParams(location.search);
    if (location.pathname === "/settings") {
      report("fallback", { pathname: location.pathname, title: document.title });
    } else if (params.has("dialogs")) {
      await check("dialogs", async () => ({ result: await invoke("start_daemon_service_cmd") }));
    } else {
      await everything(params);
    }
  }

  main();
})();
