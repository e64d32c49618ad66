// The service card in a real browser, on the dashboard: the open dialog of a static site, the
// menus by state, the confirmations and their requests, disabled items while an action runs,
// the error details, the restart count and copying the record.
import assert from "node:assert/strict";
import { test } from "node:test";
import {
  FakeApi,
  card,
  chooseFromMenu,
  clipboardText,
  eventually,
  openApp,
  screenshot,
  service,
} from "./harness.mjs";

function fixtures() {
  const api = new FakeApi();
  api.services = [
    service("site", "Running", { type: "static", port: 8080, label: "Web Site" }),
    service("web", "Running", {
      description: "The greeter",
      // The attempts bound the count under the limited mode only (the fake's default is "always").
      restart: { mode: "limited", attempts: 5 },
      status: { restart: { count: 2, consecutive_failures: 0, next_eligible: null } },
    }),
    service("db", "Stopped"),
    service("worker", "Failed", {
      status: { error_message: "exited with status 3\nsee the log", pid: null, started_at: null },
    }),
  ];
  return api;
}

const menuItems = (page) =>
  page
    .getByRole("menuitem")
    .evaluateAll((items) =>
      items.map(
        (item) => `${item.textContent.trim()}${item.hasAttribute("data-disabled") ? " (disabled)" : ""}`,
      ),
    );

test("a static site opens through the LAN address or the local host", async () => {
  const api = fixtures();
  const { page, context, seen } = await openApp(api);
  try {
    await card(page, "site").getByRole("button", { name: "Web Site" }).click();
    const dialog = page.getByRole("dialog", { name: "Open Web Site" });
    await dialog.waitFor();
    const text = await dialog.innerText();
    assert.match(text, /http:\/\/192\.168\.1\.20:8080/);
    assert.match(text, /http:\/\/localhost:8080/);
    await screenshot(page, "card-open-dialog");
    const popup = context.waitForEvent("page");
    await dialog.getByRole("button", { name: "Open Network" }).click();
    await popup;
    await page.getByText("Opened via network").waitFor();
    await eventually(
      () => seen.foreign.some((url) => url.startsWith("http://192.168.1.20:8080/")),
      "the popup's request",
    );
    // A binary service's label is plain text.
    assert.equal(await card(page, "web").getByRole("button", { name: "Web" }).count(), 0);
  } finally {
    await context.close();
  }
});

test("the menu offers what the state allows, and each action is confirmed first", async () => {
  const api = fixtures();
  const { page, context } = await openApp(api);
  try {
    const expected = {
      web: ["Stop", "Restart", "View Logs", "View JSON"],
      db: ["Start", "View Logs", "View JSON"],
      worker: ["Start", "View Logs", "View JSON"],
    };
    for (const [name, items] of Object.entries(expected)) {
      await card(page, name).getByRole("button", { name: "Service actions" }).click();
      assert.deepEqual(await menuItems(page), items, name);
      await page.keyboard.press("Escape");
    }

    await chooseFromMenu(page, "web", "Stop");
    const confirm = page.getByRole("alertdialog", { name: "Stop Web?" });
    await confirm.waitFor();
    assert.match(
      await confirm.innerText(),
      /Are you sure you want to stop the Web service\? This will terminate the running process and make the service unavailable\./,
    );
    await confirm.getByRole("button", { name: "Cancel" }).click();
    assert.equal(api.count("POST /api/services/web/stop"), 0);

    await chooseFromMenu(page, "db", "Start");
    await page
      .getByRole("alertdialog", { name: "Start Db?" })
      .getByRole("button", { name: "Start Service" })
      .click();
    await eventually(() => api.count("POST /api/services/db/start") === 1, "the start request");
  } finally {
    await context.close();
  }
});

test("while an action runs the card's items are disabled, the other cards' are not", async () => {
  const api = fixtures();
  let finish;
  api.on(
    "POST /api/services/web/restart",
    () => new Promise((resolve) => (finish = () => resolve({ status: 204 }))),
  );
  const { page, context } = await openApp(api);
  try {
    await chooseFromMenu(page, "web", "Restart");
    await page
      .getByRole("alertdialog", { name: "Restart Web?" })
      .getByRole("button", { name: "Restart Service" })
      .click();
    await eventually(() => finish, "the restart request");
    await card(page, "web").getByRole("button", { name: "Service actions" }).click();
    assert.deepEqual(await menuItems(page), [
      "Stop (disabled)",
      "Restart (disabled)",
      "View Logs (disabled)",
      "View JSON (disabled)",
    ]);
    await page.keyboard.press("Escape");
    await card(page, "db").getByRole("button", { name: "Service actions" }).click();
    assert.deepEqual(await menuItems(page), ["Start", "View Logs", "View JSON"]);
    await page.keyboard.press("Escape");
    finish();
    await eventually(async () => {
      await card(page, "web").getByRole("button", { name: "Service actions" }).click();
      const items = await menuItems(page);
      await page.keyboard.press("Escape");
      return items[0] === "Stop";
    }, "the card idle again");
  } finally {
    await context.close();
  }
});

test("a failed service shows its error on demand, the restart count, and its JSON can be copied", async () => {
  const api = fixtures();
  const { page, context } = await openApp(api);
  try {
    assert.match(await card(page, "web").innerText(), /Restarts:\s*2\/5/);
    assert.doesNotMatch(await card(page, "db").innerText(), /Restarts:/);

    const worker = card(page, "worker");
    assert.doesNotMatch(await worker.innerText(), /exited with status 3/);
    await worker.getByRole("button", { name: "Show More" }).click();
    assert.match(await worker.innerText(), /Error:\s*exited with status 3\nsee the log/);
    await screenshot(page, "card-error-details");

    await chooseFromMenu(page, "web", "View JSON");
    await page.getByText("Service JSON - Web").waitFor();
    await page.getByRole("button", { name: "Copy" }).click();
    await page.getByRole("button", { name: "Copied" }).waitFor();
    const copied = await clipboardText(page);
    assert.equal(copied, JSON.stringify(api.services[1], null, 2));
  } finally {
    await context.close();
  }
});
