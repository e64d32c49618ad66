// The interface against a real Kelvane running the example's greeter and static site: the
// dashboard shows them running, the greeter's logs come from its process, and a stop and a start
// through the card reach the process. Skipped when the runner is given no Kelvane build.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { card, chooseFromMenu, eventually, openApp, screenshot } from "./harness.mjs";
import { RealApi, startKelvane } from "./kelvane.mjs";

const binDir = process.env.TOVIRA_KELVANE_BIN_DIR;
let kelvane;
before(async () => {
  if (binDir) kelvane = await startKelvane(binDir);
});
after(async () => {
  const status = await kelvane?.stop();
  if (status) assert.deepEqual(status, { code: 0, signal: null }, kelvane.stderr());
});

const RUNNING = 60_000;

test(
  "the example's services run, show their logs, and stop and start from their cards",
  { skip: !binDir },
  async () => {
    const api = new RealApi(kelvane.port);
    const { page, context, seen } = await openApp(api);
    try {
      for (const name of ["greeter", "site"]) {
        await eventually(
          async () => /RUNNING/.test(await card(page, name).innerText()),
          `${name} running`,
          RUNNING,
        );
      }
      await screenshot(page, "real-dashboard");

      await chooseFromMenu(page, "greeter", "View Logs");
      await eventually(
        async () => (await page.locator(".log-viewer__line").count()) > 0,
        "the greeter's log lines",
      );
      await page.keyboard.press("Escape");

      await chooseFromMenu(page, "greeter", "Stop");
      await page
        .getByRole("alertdialog", { name: "Stop Greeter?" })
        .getByRole("button", { name: "Stop Service" })
        .click();
      await eventually(
        async () => /STOPPED/.test(await card(page, "greeter").innerText()),
        "greeter stopped",
        RUNNING,
      );
      await chooseFromMenu(page, "greeter", "Start");
      await page
        .getByRole("alertdialog", { name: "Start Greeter?" })
        .getByRole("button", { name: "Start Service" })
        .click();
      await eventually(
        async () => /RUNNING/.test(await card(page, "greeter").innerText()),
        "greeter running again",
        RUNNING,
      );
      assert.equal(api.count("POST /api/services/greeter/stop"), 1);
      assert.equal(api.count("POST /api/services/greeter/start"), 1);
      assert.deepEqual(seen.pageErrors, []);
    } finally {
      await context.close();
    }
  },
);
