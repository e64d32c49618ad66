// Texts of the sync status hint.

// "2d 3h", "1h 5m", "4m 10s", "42s": the two largest units, from milliseconds.
export function formatSyncUptime(ms: number | null | undefined): string {
  if (typeof ms !== "number" || !Number.isFinite(ms) || ms <= 0) return "N/A";
  const seconds = Math.floor(ms / 1000);
  const minutes = Math.floor(seconds / 60);
  const hours = Math.floor(minutes / 60);
  const days = Math.floor(hours / 24);
  if (days > 0) return `${days}d ${hours % 24}h`;
  if (hours > 0) return `${hours}h ${minutes % 60}m`;
  if (minutes > 0) return `${minutes}m ${seconds % 60}s`;
  return `${seconds}s`;
}

// "Just now", "5m ago", "3h ago", "2d ago"; "Never" when there is no time.
export function formatRelativeTime(
  time: string | number | null | undefined,
  now: number = Date.now(),
): string {
  if (time === null || time === undefined || time === "") return "Never";
  const at = typeof time === "number" ? time : Date.parse(time);
  if (!Number.isFinite(at)) return "Unknown";
  const seconds = Math.floor((now - at) / 1000);
  if (seconds < 60) return "Just now";
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`;
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`;
  return `${Math.floor(seconds / 86400)}d ago`;
}
