import { useEffect, useState } from "react";

// The current time in milliseconds since the epoch, refreshed every second while `running`;
// `restartOn` starts a fresh second (and reads the time at once) when it changes.
export function useNow(running = true, restartOn?: unknown): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    if (!running) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [running, restartOn]);
  return now;
}
