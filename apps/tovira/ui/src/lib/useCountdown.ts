import { useEffect, useState } from "react";
import { formatCountdown, type Countdown, type TimeInput } from "./format";

// A countdown to `target` that is recomputed every second while there is a target.
export function useCountdown(target: TimeInput): Countdown {
  const [now, setNow] = useState(Date.now);
  // A Date's identity changes on every render of the caller; its time is what matters.
  const key = target instanceof Date ? target.getTime() : target;
  const hasTarget = key !== null && key !== undefined;

  useEffect(() => {
    if (!hasTarget) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [key, hasTarget]);

  return formatCountdown(target, now);
}
