import { expect, test } from "vitest";
import type { ServiceOverrides } from "../../src/api/types";
import { generateInstanceId } from "../../src/drovel/instanceId";
import { buildDrovelOverride, isDrovelConfigured, withDrovelOverride } from "../../src/drovel/overrides";

const KEY = `1::1::${"A".repeat(64)}::${"B".repeat(32)}`;

test("drovel's entry holds its settings in order, the one key five times, and merges", () => {
  const instanceId = generateInstanceId();
  const entry = buildDrovelOverride({
    syncKey: "reg-1",
    organization: "org-7",
    syncServerUrl: "https://sync.example.test",
    instanceId,
    fieldEncryptionKey: KEY,
  });
  expect(Object.keys(entry)).toEqual(["env", "env_merge_strategy", "args", "args_merge_strategy"]);
  expect(Object.entries(entry.env!)).toEqual([
    ["SYNC_KEY", "reg-1"],
    ["SYNC_ORGANIZATION", "org-7"],
    ["SYNC_REMOTE_URI", "https://sync.example.test"],
    ["SYNC_INSTANCE_ID", instanceId],
    ["ENC_BILLING_INVOICES", KEY],
    ["ENC_BILLING_ITEMS", KEY],
    ["ENC_BILLING_PAYMENTS", KEY],
    ["ENC_MEDICAL_RECORDS", KEY],
    ["ENC_PERSONAL_DETAILS", KEY],
  ]);
  expect(entry).toMatchObject({ env_merge_strategy: "merge", args: [], args_merge_strategy: "merge" });
});

test("instance ids are 21 URL-safe characters and differ", () => {
  const ids = new Set(Array.from({ length: 50 }, generateInstanceId));
  expect(ids.size).toBe(50);
  for (const id of ids) expect(id).toMatch(/^[A-Za-z0-9_-]{21}$/);
});

test("replacing drovel's entry keeps every other service's entry and its place", () => {
  const stored: ServiceOverrides = {
    web: { env: { A: "1" } },
    drovel: { env: { SYNC_KEY: "old" } },
    db: { args: ["-x"] },
  };
  const next = withDrovelOverride(stored, { env: { SYNC_KEY: "new" } });
  expect(Object.keys(next)).toEqual(["web", "drovel", "db"]);
  expect(next).toEqual({
    web: { env: { A: "1" } },
    drovel: { env: { SYNC_KEY: "new" } },
    db: { args: ["-x"] },
  });
  expect(stored.drovel.env!.SYNC_KEY).toBe("old");
  expect(withDrovelOverride(null, {})).toEqual({ drovel: {} });
});

test.each<[ServiceOverrides | null, boolean]>([
  [null, false],
  [{}, false],
  [{ drovel: {} }, false],
  [{ drovel: { env: { SYNC_ORGANIZATION: "o" } } }, false],
  [{ drovel: { env: { SYNC_KEY: null as unknown as string } } }, false],
  [{ web: { env: { SYNC_KEY: "k" } } }, false],
  [{ drovel: { env: { SYNC_KEY: "k" } } }, true],
  [{ drovel: { env: { SYNC_KEY: "" } } }, true],
])("configured(%j) is %s", (overrides, configured) => {
  expect(isDrovelConfigured(overrides)).toBe(configured);
});
