// The answer of drovel's own GET /status. drovel is a separate program: every member may be
// missing, and the interface reads only these.
export interface DrovelStatus {
  connection?: {
    state?: string;
    lastError?: string | null;
    // Milliseconds.
    uptime?: number;
    reconnectAttempts?: number;
  };
  downstream?: {
    status?: string;
    mode?: string;
    pendingLogs?: number;
    lastSyncTime?: string | number | null;
  };
  upstream?: {
    status?: string;
    queueSize?: number;
    lastPushTime?: string | number | null;
  };
  workers?: {
    pull?: { status?: string };
    push?: { status?: string };
  };
}
