import { formatCountdown, type Countdown, type TimeInput } from "./format";
import { useNow } from "./useNow";

// A countdown to `target` that is recomputed every second while there is a target.
export function useCountdown(target: TimeInput): Countdown {
  // A Date's identity changes on every render of the caller; its time is what matters.
  const key = target instanceof Date ? target.getTime() : target;
  const now = useNow(key !== null && key !== undefined, key);
  return formatCountdown(target, now);
}
