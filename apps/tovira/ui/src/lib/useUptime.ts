import { formatUptime } from "./format";
import { useNow } from "./useNow";

// The uptime text since `start`, recomputed every second; empty while there is no start.
export function useUptime(start: string | null | undefined): string {
  const hasStart = start !== null && start !== undefined;
  const now = useNow(hasStart, start);
  return hasStart ? formatUptime(start, now) : "";
}
