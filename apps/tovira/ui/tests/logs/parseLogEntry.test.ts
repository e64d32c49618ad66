import type { LogEntry } from "../../src/api/types";
import { countLogLevels, parseLogEntry } from "../../src/lib/parseLogEntry";

const ts = "2026-12-27T00:00:00Z";

function entry(level: string, message: string): LogEntry {
  return { timestamp: ts, level, message, source: "stdout" };
}

describe("parseLogEntry", () => {
  test.each([
    ["error", "error"],
    ["ERROR", "error"],
    ["warn", "warn"],
    ["WARNING", "warn"],
    ["Info", "info"],
    ["debug", "debug"],
    ["TRACE", "trace"],
    ["fatal", "unknown"],
    ["", "unknown"],
    ["constructor", "unknown"],
  ])("level %j is %s, and the raw line keeps it in capitals", (level, normalised) => {
    const line = parseLogEntry(entry(level, "hello"));
    expect(line.level).toBe(normalised);
    expect(line.raw).toBe(`[${ts}] [${level.toUpperCase()}] hello`);
    expect(line.timestamp).toBe(ts);
  });

  test.each([
    [
      "all four members",
      '{"name":"api","msg":"listening","pid":42,"hostname":"box"}',
      "[api] listening (pid: 42, host: box)",
    ],
    ["message stands in for a missing msg", '{"message":"ready","pid":7}', "ready (pid: 7)"],
    ["msg wins over message", '{"msg":"one","message":"two"}', "one"],
    ["only a host", '{"hostname":"box","level":30}', "(host: box)"],
    ["a name without a message", '{"name":"api"}', "[api]"],
    ["non-text members are written as JSON", '{"msg":{"a":1},"pid":"9"}', '{"a":1} (pid: 9)'],
    ["none of the members", '{"level":30,"time":1}', ""],
    ["an empty object", "{}", ""],
    ["braces that are not JSON", "{started} in {12 ms}", "{started} in {12 ms}"],
    ["broken JSON", '{"msg":"cut', '{"msg":"cut'],
    ["plain text", "listening on :8080", "listening on :8080"],
    // Bare JSON values are ordinary output, not structured records: they must not vanish.
    ["a number", "42", "42"],
    ["a quoted string", '"done"', '"done"'],
    ["null", "null", "null"],
    ["an array", '[1,"a"]', '[1,"a"]'],
    ["an empty line", "", ""],
  ])("message: %s", (_case, message, readable) => {
    expect(parseLogEntry(entry("info", message)).message).toBe(readable);
  });

  test("the raw line of a JSON message begins with the time and level and holds the readable text", () => {
    const line = parseLogEntry(entry("info", '{"name":"api","msg":"listening","pid":42,"hostname":"box"}'));
    expect(line.raw).toBe(`[${ts}] [INFO] [api] listening (pid: 42, host: box)`);
  });
});

test("countLogLevels counts every line by its normalised level", () => {
  const lines = ["error", "WARNING", "warn", "info", "info", "debug", "trace", "fatal", "notice"].map(
    (level) => parseLogEntry(entry(level, "x")),
  );
  expect(countLogLevels(lines)).toEqual({ error: 1, warn: 2, info: 2, debug: 1, trace: 1, unknown: 2 });
  expect(countLogLevels([])).toEqual({ error: 0, warn: 0, info: 0, debug: 0, trace: 0, unknown: 0 });
});
