import type { LogEntry } from "../api/types";

export type LogLevel = "error" | "warn" | "info" | "debug" | "trace" | "unknown";

export const LOG_LEVELS: readonly LogLevel[] = ["error", "warn", "info", "debug", "trace", "unknown"];

export interface ParsedLogLine {
  timestamp: string;
  level: LogLevel;
  message: string;
  // The line as it is copied and downloaded: "[timestamp] [LEVEL] message".
  raw: string;
}

export type LogLevelCounts = Record<LogLevel, number>;

const levelNames: Record<string, LogLevel> = {
  error: "error",
  warn: "warn",
  warning: "warn",
  info: "info",
  debug: "debug",
  trace: "trace",
};

export function normalizeLevel(level: string): LogLevel {
  return Object.hasOwn(levelNames, level.toLowerCase()) ? levelNames[level.toLowerCase()] : "unknown";
}

// Absent, null and empty members are left out of the readable line.
function memberText(value: unknown): string | undefined {
  if (value === undefined || value === null || value === "") return undefined;
  return typeof value === "string" ? value : JSON.stringify(value);
}

// Structured loggers write one JSON object per line; it is shown as
// "[name] msg (pid: 42, host: box)". Anything that is not a JSON object (plain text, text with
// braces, a bare number or string) is a message in its own right and is kept as it is.
export function readableMessage(message: string): string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(message);
  } catch {
    return message;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return message;

  const record = parsed as Record<string, unknown>;
  const name = memberText(record.name);
  const msg = memberText(record.msg) ?? memberText(record.message);
  const pid = memberText(record.pid);
  const host = memberText(record.hostname);

  const pieces: string[] = [];
  if (name !== undefined) pieces.push(`[${name}]`);
  if (msg !== undefined) pieces.push(msg);
  const origin = [pid !== undefined && `pid: ${pid}`, host !== undefined && `host: ${host}`].filter(Boolean);
  if (origin.length > 0) pieces.push(`(${origin.join(", ")})`);
  return pieces.join(" ");
}

export function parseLogEntry(entry: LogEntry): ParsedLogLine {
  const message = readableMessage(entry.message);
  return {
    timestamp: entry.timestamp,
    level: normalizeLevel(entry.level),
    message,
    raw: `[${entry.timestamp}] [${entry.level.toUpperCase()}] ${message}`,
  };
}

// Counted over every line received, whatever the viewer's filters show.
export function countLogLevels(lines: readonly ParsedLogLine[]): LogLevelCounts {
  const counts: LogLevelCounts = { error: 0, warn: 0, info: 0, debug: 0, trace: 0, unknown: 0 };
  for (const line of lines) counts[line.level] += 1;
  return counts;
}
