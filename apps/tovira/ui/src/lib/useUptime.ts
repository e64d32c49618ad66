import { useEffect, useState } from "react";
import { formatUptime } from "./format";

// The uptime text since `start`, recomputed every second; empty while there is no start.
export function useUptime(start: string | null | undefined): string {
  const [now, setNow] = useState(Date.now);
  const hasStart = start !== null && start !== undefined;

  useEffect(() => {
    if (!hasStart) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [start, hasStart]);

  return hasStart ? formatUptime(start, now) : "";
}
