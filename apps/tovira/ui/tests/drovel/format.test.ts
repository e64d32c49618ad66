import { expect, test } from "vitest";
import { formatRelativeTime, formatSyncUptime } from "../../src/drovel/format";

const s = 1000;
const m = 60 * s;
const h = 60 * m;
const d = 24 * h;

test.each([
  [undefined, "N/A"],
  [0, "N/A"],
  [-5, "N/A"],
  [999, "0s"],
  [42 * s, "42s"],
  [4 * m + 10 * s, "4m 10s"],
  [h + 5 * m + 59 * s, "1h 5m"],
  [2 * d + 3 * h + 59 * m, "2d 3h"],
  [d, "1d 0h"],
])("uptime %s ms → %s", (ms, text) => {
  expect(formatSyncUptime(ms)).toBe(text);
});

const now = Date.parse("2026-12-26T12:00:00Z");
test.each([
  [undefined, "Never"],
  [null, "Never"],
  ["garbage", "Unknown"],
  [now - 59 * s, "Just now"],
  [now + 5 * s, "Just now"],
  [new Date(now - 60 * s).toISOString(), "1m ago"],
  [now - 59 * m, "59m ago"],
  [now - 23 * h, "23h ago"],
  [now - 3 * d, "3d ago"],
])("relative %s → %s", (time, text) => {
  expect(formatRelativeTime(time, now)).toBe(text);
});
