import { useEffect, useState } from "react";

// The current time in milliseconds since the epoch, refreshed every second while `running`;
// `restartOn` starts a fresh second (and reads the time at once) when it changes.
export function useNow(running = true, restartOn?: unknown): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    if (!running) return;
    // Reading the clock as its ticks begin is the subscription to it: a fresh start shows the
    // time at once, not a second late.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [running, restartOn]);
  return now;
}
