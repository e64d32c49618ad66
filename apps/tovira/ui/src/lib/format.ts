// Texts for how long something has run and how long until something happens.

export type TimeInput = string | number | Date | null | undefined;

export interface Countdown {
  seconds: number;
  display: string;
  isOverdue: boolean;
}

const NOT_AVAILABLE = "N/A";

// Milliseconds since the epoch, or null when there is no time or it cannot be read.
function toMillis(time: TimeInput): number | null {
  if (time === null || time === undefined) return null;
  const ms = time instanceof Date ? time.getTime() : typeof time === "number" ? time : Date.parse(time);
  return Number.isFinite(ms) ? ms : null;
}

// "1d 5m 3s": every non-zero part, and the seconds also when nothing else was written.
function formatDuration(totalSeconds: number): string {
  const days = Math.floor(totalSeconds / 86400);
  const hours = Math.floor((totalSeconds % 86400) / 3600);
  const minutes = Math.floor((totalSeconds % 3600) / 60);
  const seconds = totalSeconds % 60;
  const parts: string[] = [];
  if (days > 0) parts.push(`${days}d`);
  if (hours > 0) parts.push(`${hours}h`);
  if (minutes > 0) parts.push(`${minutes}m`);
  if (seconds > 0 || parts.length === 0) parts.push(`${seconds}s`);
  return parts.join(" ");
}

export function formatUptime(start: TimeInput, now: number = Date.now()): string {
  const startMs = toMillis(start);
  if (startMs === null || startMs > now) return NOT_AVAILABLE;
  return formatDuration(Math.floor((now - startMs) / 1000));
}

export function formatCountdown(target: TimeInput, now: number = Date.now()): Countdown {
  const targetMs = toMillis(target);
  if (targetMs === null) return { seconds: 0, display: NOT_AVAILABLE, isOverdue: false };
  if (targetMs < now) {
    const past = Math.floor((now - targetMs) / 1000);
    const display =
      past < 60
        ? `${past}s overdue`
        : past < 3600
          ? `${Math.floor(past / 60)}m overdue`
          : `${Math.floor(past / 3600)}h overdue`;
    return { seconds: 0, display, isOverdue: true };
  }
  const seconds = Math.floor((targetMs - now) / 1000);
  return { seconds, display: formatDuration(seconds), isOverdue: false };
}
