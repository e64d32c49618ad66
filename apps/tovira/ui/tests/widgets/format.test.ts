import { formatCountdown, formatUptime } from "../../src/lib/format";

const NOW = Date.parse("2026-03-01T12:00:00Z");
const ago = (seconds: number) => new Date(NOW - seconds * 1000).toISOString();

describe("formatUptime", () => {
  test.each([
    ["every part", ago(90061), "1d 1h 1m 1s"],
    ["only the non-zero parts", ago(3600), "1h"],
    ["days and seconds", ago(86400 + 3), "1d 3s"],
    ["a moment ago", ago(0.4), "0s"],
    ["milliseconds since the epoch", NOW - 125_000, "2m 5s"],
    ["a Date", new Date(NOW - 59_000), "59s"],
    ["the future", ago(-10), "N/A"],
    ["unreadable text", "yesterday-ish", "N/A"],
    ["an invalid Date", new Date(Number.NaN), "N/A"],
    ["null", null, "N/A"],
    ["undefined", undefined, "N/A"],
  ])("%s", (_case, start, expected) => {
    expect(formatUptime(start, NOW)).toBe(expected);
  });
});

describe("formatCountdown", () => {
  test.each([
    ["30 s past", ago(30), { seconds: 0, display: "30s overdue", isOverdue: true }],
    ["59 min past", ago(59 * 60), { seconds: 0, display: "59m overdue", isOverdue: true }],
    ["3700 s past", ago(3700), { seconds: 0, display: "1h overdue", isOverdue: true }],
    ["61 s ahead", ago(-61), { seconds: 61, display: "1m 1s", isOverdue: false }],
    ["a day and a bit ahead", ago(-(86400 + 120)), { seconds: 86520, display: "1d 2m", isOverdue: false }],
    ["now", ago(0), { seconds: 0, display: "0s", isOverdue: false }],
    ["no target", null, { seconds: 0, display: "N/A", isOverdue: false }],
    ["unreadable target", "soon", { seconds: 0, display: "N/A", isOverdue: false }],
  ])("%s", (_case, target, expected) => {
    expect(formatCountdown(target, NOW)).toEqual(expected);
  });
});
