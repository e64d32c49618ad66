// First use and everyday use against a real Kelvane: a first start whose default manifest host
// cannot be reached (the test build's host, downloads.test, never resolves) says why and gets
// out of its wait once a manifest is stored through the API; a host without a LAN address (its
// status made to say 127.0.0.1, Kelvane's fall-back) is offered no network choice; a service
// that keeps failing under the restart mode "always" shows its restarts without a limit, and the
// interface draws its icons, not emoji (which need a font many machines lack). Skipped when the
// runner is given no Kelvane build.
import assert from "node:assert/strict";
import { test } from "node:test";
import { card, eventually, openApp, screenshot } from "./harness.mjs";
import { RealApi, startKelvane } from "./kelvane.mjs";

const binDir = process.env.TOVIRA_KELVANE_BIN_DIR;
const RUNNING = 60_000;
const text = (page) => page.locator("body").innerText();

// Runs `body` with a Kelvane of its own, stopped (and checked to end well) afterwards.
async function withKelvane(options, body) {
  const kelvane = await startKelvane(binDir, options);
  try {
    await body(kelvane);
  } finally {
    const status = await kelvane.stop();
    assert.deepEqual(status, { code: 0, signal: null }, kelvane.stderr());
  }
}

test(
  "an offline first start shows the reason and leaves its screen once a manifest is stored",
  { skip: !binDir },
  () =>
    withKelvane({ load: false }, async (kelvane) => {
      const api = new RealApi(kelvane.port);
      const { page, context, seen } = await openApp(api);
      try {
        const body = await eventually(
          async () => {
            const t = await text(page);
            return t.includes("Setup failed:") && t;
          },
          "the set-up's failure",
          30_000,
        );
        assert.match(body, /Initializing Tovira/);
        // Kelvane's own words, not just "Bad request".
        assert.match(body, /Setup failed:\s*Failed to set manifest from URL: \S/);
        await page.getByRole("button", { name: "Open Settings" }).waitFor();
        await screenshot(page, "offline-first-start");

        await kelvane.loadManifest();
        for (const name of ["greeter", "site"]) {
          await eventually(
            async () => /RUNNING/.test(await card(page, name).innerText()),
            `${name} running`,
            RUNNING,
          );
        }
        assert.equal(api.count("POST /api/manifest/url"), 1);
        assert.deepEqual(seen.pageErrors, []);
      } finally {
        await context.close();
      }
    }),
);

test("without a LAN address the site's open dialog offers this machine only", { skip: !binDir }, () =>
  withKelvane({}, async (kelvane) => {
    const api = new RealApi(kelvane.port, {
      rewrite: (path, body) =>
        path === "/api/orchestrator/status" ? { ...body, host: { ...body.host, lan_ip: "127.0.0.1" } } : body,
    });
    const { page, context } = await openApp(api);
    try {
      await eventually(
        async () => /RUNNING/.test(await card(page, "site").innerText()),
        "site running",
        RUNNING,
      );
      await card(page, "site").getByRole("button", { name: "Example site" }).click();
      const dialog = page.getByRole("dialog", { name: "Open Example site" });
      await dialog.waitFor();
      const body = await dialog.innerText();
      assert.match(body, /No network address found/);
      assert.match(body, /it reports 127\.0\.0\.1/);
      assert.match(body, new RegExp(`http://localhost:${kelvane.sitePort}`));
      assert.doesNotMatch(body, /Network Access|any device on your network|127\.0\.0\.1:\d+/);
      assert.deepEqual(await dialog.getByRole("button").allInnerTexts(), ["Cancel", "Open Localhost"]);
      await screenshot(page, "open-dialog-no-lan-address");
    } finally {
      await context.close();
    }
  }),
);

test("restarts under mode always show no limit, and hints carry icons, not emoji", { skip: !binDir }, () =>
  withKelvane(
    {
      // The greeter, given a port it cannot use, ends at once each time it is started.
      edit: (manifest) =>
        manifest
          .replace(/args: \["\{\{ServicePort\}\}"\]/, 'args: ["no-port"]')
          .replace(
            /mode: limited\n(\s+)attempts: 5\n(\s+)delay: 2s/,
            "mode: always\n$1attempts: 3\n$2delay: 1s",
          ),
    },
    async (kelvane) => {
      const manifest = (await import("node:fs")).readFileSync(`${kelvane.root}/manifest.yaml`, "utf8");
      assert.match(manifest, /mode: always\n\s+attempts: 3/);
      const { page, context } = await openApp(new RealApi(kelvane.port));
      try {
        // Past the three attempts a limited mode would allow.
        const shown = await eventually(
          async () => {
            const m = /Restarts:\s*(\d+)(\/\d+)?/.exec(await card(page, "greeter").innerText());
            return m && Number(m[1]) >= 4 && m;
          },
          "the greeter's fourth restart",
          120_000,
        );
        assert.equal(shown[2], undefined, `no limit under "always": ${shown[0]}`);
        await screenshot(page, "restarts-always");

        await card(page, "site").getByRole("button", { name: "Example site" }).click();
        const dialog = page.getByRole("dialog", { name: "Open Example site" });
        await dialog.waitFor();
        const hint = dialog.locator(".open-dialog__hint");
        assert.equal(await hint.locator("svg").count(), 1);
        assert.doesNotMatch(await page.locator("body").innerText(), /\p{Extended_Pictographic}/u);
      } finally {
        await context.close();
      }
    },
  ),
);
