import type { DrovelStatus } from "./types";

export type DrovelGradeLevel = "unknown" | "unhealthy" | "degraded" | "healthy";
export type DrovelGradeIcon = "question" | "error" | "warning" | "check";

export interface DrovelGrade {
  level: DrovelGradeLevel;
  text: string;
  icon: DrovelGradeIcon;
}

const BACKLOG_WARNING = 10;
const BACKLOG_CRITICAL = 100;

const count = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);

// How well synchronisation goes, from drovel's status document. A document without its
// connection object counts as disconnected; missing queues count as empty.
export function gradeDrovelStatus(status: DrovelStatus | null | undefined): DrovelGrade {
  if (typeof status !== "object" || status === null) {
    return { level: "unknown", text: "Unknown", icon: "question" };
  }
  const { connection, downstream, upstream } = status;
  // An absent lastError is not a clean connection: only an explicit null is.
  if (connection?.state !== "connected" || connection.lastError !== null) {
    const text = connection?.state === "reconnecting" ? "Reconnecting" : "Disconnected";
    return { level: "unhealthy", text, icon: "error" };
  }
  const pending = count(downstream?.pendingLogs) + count(upstream?.queueSize);
  if (pending > BACKLOG_CRITICAL) {
    return { level: "unhealthy", text: `${pending} Pending`, icon: "error" };
  }
  const stale = downstream?.mode === "stale";
  const syncing = stale || downstream?.status === "syncing" || upstream?.status === "syncing";
  if (syncing || pending > BACKLOG_WARNING) {
    const text = syncing ? (stale ? "Initial Sync" : "Syncing") : `${pending} Pending`;
    return { level: "degraded", text, icon: "warning" };
  }
  const synced = downstream?.status === "synced" && upstream?.status === "synced";
  return { level: "healthy", text: synced ? "Synced" : "Connected", icon: "check" };
}
