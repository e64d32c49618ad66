// The settings page in a real browser: the manifest URL form and what it refuses while the
// orchestrator runs, the stop dialog, an update that restarts a running orchestrator, and a
// reset the API refuses.
import assert from "node:assert/strict";
import { test } from "node:test";
import { DEFAULT_MANIFEST_URL, FakeApi, eventually, openApp, screenshot } from "./harness.mjs";

const text = (page) => page.locator("body").innerText();
const OTHER_URL = "https://mirror.test/manifests/other.json";

function withState(api, state, total = 2, running = 2) {
  api.status = {
    ...api.status,
    status: state,
    reconciler: { ...api.status.reconciler, services_total: total, services_running: running },
  };
}

// The orchestrator's state follows the stop and start calls, as the real API's does.
function followStartStop(api) {
  api.on("POST /api/orchestrator/stop", (request, self) => {
    withState(self, "stopped", self.status.reconciler.services_total, 0);
    return { status: 204 };
  });
  api.on("POST /api/orchestrator/start", (request, self) => {
    withState(self, "running", self.status.reconciler.services_total, self.status.reconciler.services_total);
    return { status: 204 };
  });
}

async function openSettings(api, options) {
  const opened = await openApp(api, { path: "/settings", ...options });
  await opened.page.getByRole("heading", { name: "Manifest Configuration" }).waitFor();
  return opened;
}

for (const colorScheme of ["light", "dark"]) {
  test(`while the orchestrator runs the update and the resets are refused (${colorScheme})`, async () => {
    const api = new FakeApi();
    const { page, context, seen } = await openSettings(api, { colorScheme });
    try {
      const field = page.getByRole("textbox", { name: "Manifest URL" });
      assert.equal(await field.inputValue(), DEFAULT_MANIFEST_URL);
      assert.equal(await field.getAttribute("placeholder"), DEFAULT_MANIFEST_URL.replace(/[^/]+$/, "..."));
      await eventually(
        async () => (await text(page)).includes("Stop the orchestrator first to update the manifest"),
        "the update note",
      );
      const body = await text(page);
      assert.match(body, /Stop the orchestrator to access reset operations/);
      assert.match(body, /Current version:\s*1\.0\.0/);
      assert.ok(await page.getByRole("button", { name: "Update Manifest" }).isDisabled());
      for (const name of ["Reset Cache", "Reset Database", "Reset All Data"]) {
        assert.ok(await page.getByRole("button", { name }).isDisabled(), name);
      }
      await field.fill(OTHER_URL);
      await page.getByRole("button", { name: "Reset to default manifest URL" }).waitFor();
      await screenshot(page, `settings-${colorScheme}`);

      // Once a poll has seen it stopped, the update and the resets are offered.
      withState(api, "stopped", 2, 0);
      await eventually(
        () => page.getByRole("button", { name: "Start Orchestrator", exact: true }).isVisible(),
        "the start button",
      );
      assert.ok(await page.getByRole("button", { name: "Update Manifest" }).isEnabled());
      assert.ok(await page.getByRole("button", { name: "Reset Database" }).isEnabled());
      assert.doesNotMatch(await text(page), /Stop the orchestrator/);
      assert.deepEqual(seen.pageErrors, []);
      assert.deepEqual(seen.foreign, []);
    } finally {
      await context.close();
    }
  });
}

test("the stop dialog counts the services, and confirming stops the orchestrator", async () => {
  const api = new FakeApi();
  withState(api, "running", 4, 3);
  followStartStop(api);
  const { page, context } = await openSettings(api);
  try {
    await page.getByRole("button", { name: "Stop Orchestrator" }).click();
    const dialog = page.getByRole("alertdialog");
    await dialog.waitFor();
    const body = await dialog.innerText();
    assert.match(body, /Warning: This will stop the orchestrator and all running services\./);
    assert.match(
      body,
      /All 4 services \(3 currently running\) will be terminated\. This action cannot be undone automatically\./,
    );
    await screenshot(page, "settings-stop-dialog");
    await dialog.getByRole("button", { name: "Stop Orchestrator" }).click();
    await eventually(
      async () => (await text(page)).includes("Orchestrator stopped successfully"),
      "the success notification",
    );
    assert.equal(api.count("POST /api/orchestrator/stop"), 1);
    await page.getByRole("button", { name: "Start Orchestrator", exact: true }).waitFor();
  } finally {
    await context.close();
  }
});

test("an update confirmed while the orchestrator runs is followed by its stop and start", async () => {
  const api = new FakeApi();
  withState(api, "stopped", 2, 0);
  followStartStop(api);
  api.on("POST /api/manifest/url", (request, self) => {
    self.manifest = { version: "2.0.0", source: JSON.parse(request.body).url, services: {} };
    return { status: 200, body: self.manifest };
  });
  const { page, context } = await openSettings(api);
  try {
    await page.getByRole("textbox", { name: "Manifest URL" }).fill(OTHER_URL);
    await page.getByRole("button", { name: "Update Manifest" }).click();
    const dialog = page.getByRole("alertdialog");
    await dialog.getByText(OTHER_URL).waitFor();
    // Started elsewhere while the dialog is open: the next poll shows it.
    withState(api, "running");
    await dialog.getByText("The orchestrator will be restarted automatically.").waitFor({ timeout: 10_000 });
    await dialog.getByRole("button", { name: "Update Manifest" }).click();

    await eventually(
      async () => (await text(page)).includes("Orchestrator restarted"),
      "the restart notification",
    );
    const body = await text(page);
    assert.match(body, /Manifest updated successfully/);
    assert.match(body, /Current version:\s*2\.0\.0/);
    const posts = api.requests.filter((r) => r.method === "POST");
    assert.deepEqual(
      posts.map((r) => r.path),
      ["/api/manifest/url", "/api/orchestrator/stop", "/api/orchestrator/start"],
    );
    assert.deepEqual(JSON.parse(posts[0].body), { url: OTHER_URL });
  } finally {
    await context.close();
  }
});

test("a reset the API refuses with 409 says it failed", async () => {
  const api = new FakeApi();
  withState(api, "stopped", 2, 0);
  api.on("POST /api/orchestrator/reset_database", () => ({
    status: 409,
    body: {
      error: "Failed to reset database: Invalid state: Cannot reset database while orchestrator is running",
    },
  }));
  const { page, context, seen } = await openSettings(api);
  try {
    await page.getByRole("button", { name: "Reset Database" }).click();
    const dialog = page.getByRole("alertdialog");
    assert.match(
      await dialog.innerText(),
      /Warning: This will reset the orchestrator database\.\s*This action cannot be undone\./,
    );
    await dialog.getByRole("button", { name: "Reset Database" }).click();
    await eventually(
      async () => (await text(page)).includes("Failed to reset database"),
      "the error notification",
    );
    assert.equal(api.count("POST /api/orchestrator/reset_database"), 1);
    assert.doesNotMatch(await text(page), /Database reset successfully/);
    assert.ok(seen.console.some((line) => line.startsWith("Failed to reset database:")));
  } finally {
    await context.close();
  }
});
