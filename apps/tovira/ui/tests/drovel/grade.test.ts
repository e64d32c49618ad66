import { expect, test } from "vitest";
import { gradeDrovelStatus } from "../../src/drovel/grade";
import type { DrovelStatus } from "../../src/drovel/types";

const connected = { state: "connected", lastError: null };
const doc = (over: Partial<DrovelStatus> = {}): DrovelStatus => ({
  connection: connected,
  downstream: { status: "synced", mode: "live", pendingLogs: 0 },
  upstream: { status: "synced", queueSize: 0 },
  ...over,
});

test.each<[string, unknown, string, string, string]>([
  ["no document", null, "unknown", "Unknown", "question"],
  ["not an object", "up", "unknown", "Unknown", "question"],
  [
    "reconnecting",
    doc({ connection: { state: "reconnecting", lastError: null } }),
    "unhealthy",
    "Reconnecting",
    "error",
  ],
  [
    "another state",
    doc({ connection: { state: "closed", lastError: null } }),
    "unhealthy",
    "Disconnected",
    "error",
  ],
  [
    "connected with an error",
    doc({ connection: { state: "connected", lastError: "boom" } }),
    "unhealthy",
    "Disconnected",
    "error",
  ],
  [
    "connected without lastError",
    doc({ connection: { state: "connected" } }),
    "unhealthy",
    "Disconnected",
    "error",
  ],
  ["no connection object", { downstream: {}, upstream: {} }, "unhealthy", "Disconnected", "error"],
  [
    "8 + 5 pending",
    doc({ downstream: { pendingLogs: 8 }, upstream: { queueSize: 5 } }),
    "degraded",
    "13 Pending",
    "warning",
  ],
  [
    "60 + 50 pending",
    doc({ downstream: { pendingLogs: 60 }, upstream: { queueSize: 50 } }),
    "unhealthy",
    "110 Pending",
    "error",
  ],
  [
    "exactly 100 pending",
    doc({ downstream: { pendingLogs: 100 }, upstream: {} }),
    "degraded",
    "100 Pending",
    "warning",
  ],
  [
    "exactly 10 pending",
    doc({ downstream: { status: "synced", pendingLogs: 10 }, upstream: { status: "synced" } }),
    "healthy",
    "Synced",
    "check",
  ],
  [
    "stale mode",
    doc({ downstream: { mode: "stale", pendingLogs: 0 }, upstream: { queueSize: 0 } }),
    "degraded",
    "Initial Sync",
    "warning",
  ],
  [
    "stale with a backlog",
    doc({ downstream: { mode: "stale", pendingLogs: 50 } }),
    "degraded",
    "Initial Sync",
    "warning",
  ],
  ["downstream syncing", doc({ downstream: { status: "syncing" } }), "degraded", "Syncing", "warning"],
  ["upstream syncing", doc({ upstream: { status: "syncing" } }), "degraded", "Syncing", "warning"],
  ["both synced", doc(), "healthy", "Synced", "check"],
  ["one side idle", doc({ upstream: { status: "idle" } }), "healthy", "Connected", "check"],
  ["no queues at all", { connection: connected }, "healthy", "Connected", "check"],
  [
    "counts that are no numbers",
    doc({ downstream: { pendingLogs: "90" as unknown as number }, upstream: { queueSize: 50 } }),
    "degraded",
    "50 Pending",
    "warning",
  ],
])("%s", (_, status, level, text, icon) => {
  expect(gradeDrovelStatus(status as DrovelStatus)).toEqual({ level, text, icon });
});
