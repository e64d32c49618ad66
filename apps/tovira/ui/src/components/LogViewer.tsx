import { useLayoutEffect, useMemo, useRef, useState } from "react";
import { Copy, Download, Pause, Radio, RefreshCw, TextWrap, X } from "lucide-react";
import { toast } from "sonner";
import type { LogEntry } from "../api/types";
import { ansiToHtml } from "../lib/ansi";
import { countLogLevels, parseLogEntry, type LogLevel, type ParsedLogLine } from "../lib/parseLogEntry";
import { SearchField } from "./SearchField";
import { Badge } from "./ui/Badge";
import { Button, type ButtonProps } from "./ui/Button";
import { Select } from "./ui/Select";
import "./LogViewer.css";

export interface LogViewerProps {
  serviceName: string;
  logs: LogEntry[];
  loading: boolean;
  onRefresh: () => void;
  lineCount: number;
  onLineCountChange: (lineCount: number) => void;
  live: boolean;
  onLiveChange: (live: boolean) => void;
}

const LINE_COUNTS = [50, 100, 200, 500, 1000];

const LEVEL_FILTERS: { value: Exclude<LogLevel, "unknown">; label: string }[] = [
  { value: "error", label: "Error" },
  { value: "warn", label: "Warn" },
  { value: "info", label: "Info" },
  { value: "debug", label: "Debug" },
  { value: "trace", label: "Trace" },
];

// Within this many pixels of the end the view counts as following the end.
const BOTTOM_SLACK = 10;

interface Line {
  parsed: ParsedLogLine;
  // The level as the service wrote it; filters and counts use the normalised one.
  badge: string;
  html: string;
}

interface ClickKeys {
  // Shift: extend to the highest selected line; Ctrl or the command key: add or remove one line.
  extend: boolean;
  toggle: boolean;
}

function nextSelection(selected: ReadonlySet<number>, position: number, keys: ClickKeys): Set<number> {
  if (keys.extend && selected.size > 0) {
    const highest = Math.max(...selected);
    const next = new Set(selected);
    for (let p = Math.min(position, highest); p <= Math.max(position, highest); p += 1) next.add(p);
    return next;
  }
  if (keys.toggle) {
    const next = new Set(selected);
    if (!next.delete(position)) next.add(position);
    return next;
  }
  return new Set([position]);
}

function rawText(lines: readonly Line[]): string {
  return lines.map((line) => line.parsed.raw).join("\n");
}

async function copyText(text: string, success: string) {
  try {
    if (!navigator.clipboard) throw new Error("the clipboard is not available");
    await navigator.clipboard.writeText(text);
    toast.success(success);
  } catch (error) {
    console.error("Failed to copy logs:", error);
    toast.error("Failed to copy logs");
  }
}

// The tool bar's buttons are icons; their label is both the hover title and the accessible name.
function ToolButton({ label, variant = "ghost", ...rest }: ButtonProps & { label: string }) {
  return <Button variant={variant} size="sm" title={label} aria-label={label} {...rest} />;
}

export function LogViewer({
  serviceName,
  logs,
  loading,
  onRefresh,
  lineCount,
  onLineCountChange,
  live,
  onLiveChange,
}: LogViewerProps) {
  const [search, setSearch] = useState("");
  const [level, setLevel] = useState<LogLevel | "all">("all");
  const [wrap, setWrap] = useState(false);
  const [selected, setSelected] = useState<ReadonlySet<number>>(() => new Set());
  const listRef = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);

  // Parsing and colouring happen once per batch of entries, not on every keystroke of a search.
  const lines = useMemo<Line[]>(
    () =>
      logs.map((entry) => {
        const parsed = parseLogEntry(entry);
        return { parsed, badge: entry.level.toUpperCase(), html: ansiToHtml(parsed.message) };
      }),
    [logs],
  );
  const counts = useMemo(() => countLogLevels(lines.map((line) => line.parsed)), [lines]);

  const filtering = search !== "" || level !== "all";
  const shown = useMemo(() => {
    const needle = search.toLowerCase();
    return lines.filter(
      ({ parsed }) =>
        (level === "all" || parsed.level === level) &&
        (needle === "" || parsed.message.toLowerCase().includes(needle)),
    );
  }, [lines, search, level]);

  useLayoutEffect(() => {
    const list = listRef.current;
    if (list && atBottom.current) list.scrollTop = list.scrollHeight;
  }, [shown]);

  function noteScroll() {
    const list = listRef.current;
    if (list) atBottom.current = list.scrollHeight - list.scrollTop - list.clientHeight <= BOTTOM_SLACK;
  }

  function copySelection() {
    // Positions that the current filters no longer show are neither copied nor counted.
    const picked = [...selected].sort((a, b) => a - b).flatMap((position) => shown[position] ?? []);
    if (picked.length > 0) void copyText(rawText(picked), `${picked.length} lines copied to clipboard`);
  }

  function copyAll() {
    void copyText(rawText(shown), "All logs copied to clipboard");
  }

  function download() {
    const blob = new Blob([rawText(shown)], { type: "text/plain" });
    const url = URL.createObjectURL(blob);
    const anchor = document.createElement("a");
    anchor.href = url;
    anchor.download = `${serviceName}-logs-${Date.now()}.log`;
    document.body.append(anchor);
    anchor.click();
    anchor.remove();
    // Revoking at once can cancel the download in some engines before it has read the data.
    setTimeout(() => URL.revokeObjectURL(url), 1000);
    toast.success(`Downloaded logs for ${serviceName}`);
  }

  const levelOptions = [
    { value: "all", label: "All levels" },
    ...LEVEL_FILTERS.map(({ value, label }) => ({ value, label: `${label} (${counts[value]})` })),
  ];

  return (
    <div className="log-viewer">
      <div className="log-viewer__toolbar">
        <span className="log-viewer__service">{serviceName}</span>
        <Badge variant="secondary" className="log-viewer__count">
          {filtering ? `${shown.length} of ${lines.length}` : shown.length} lines
        </Badge>
        <SearchField
          className="log-viewer__search"
          size="sm"
          value={search}
          onChange={setSearch}
          placeholder="Search logs..."
          label="Search logs"
        />
        <Select
          size="sm"
          label="Log level"
          value={level}
          onValueChange={(value) => setLevel(value as LogLevel | "all")}
          groups={[levelOptions]}
        />
        <Select
          size="sm"
          label="Lines to fetch"
          value={String(lineCount)}
          onValueChange={(value) => onLineCountChange(Number(value))}
          groups={[LINE_COUNTS.map((count) => ({ value: String(count), label: String(count) }))]}
        />
        <div className="log-viewer__actions">
          <ToolButton
            label="Toggle line wrapping"
            variant={wrap ? "secondary" : "ghost"}
            aria-pressed={wrap}
            onClick={() => setWrap((was) => !was)}
          >
            <TextWrap size={15} aria-hidden="true" />
          </ToolButton>
          <ToolButton
            label="Toggle auto-refresh"
            className={live ? "log-viewer__live log-viewer__live--on" : "log-viewer__live"}
            aria-pressed={live}
            onClick={() => onLiveChange(!live)}
          >
            {live ? <Radio size={15} aria-hidden="true" /> : <Pause size={15} aria-hidden="true" />}
          </ToolButton>
          <ToolButton label="Refresh logs" disabled={loading} onClick={onRefresh}>
            <RefreshCw size={15} aria-hidden="true" className={loading ? "log-viewer__spin" : undefined} />
          </ToolButton>
          {selected.size > 0 && (
            <>
              <ToolButton
                label={`Copy ${selected.size} selected lines`}
                variant="outline"
                onClick={copySelection}
              >
                <Copy size={15} aria-hidden="true" />
                {selected.size}
              </ToolButton>
              <ToolButton label="Clear selection" onClick={() => setSelected(new Set())}>
                <X size={15} aria-hidden="true" />
              </ToolButton>
            </>
          )}
          <ToolButton label="Copy all logs" disabled={shown.length === 0} onClick={copyAll}>
            <Copy size={15} aria-hidden="true" />
          </ToolButton>
          <ToolButton label="Download logs" disabled={shown.length === 0} onClick={download}>
            <Download size={15} aria-hidden="true" />
          </ToolButton>
        </div>
      </div>

      <div
        ref={listRef}
        className={wrap ? "log-viewer__list log-viewer__list--wrap" : "log-viewer__list"}
        onScroll={noteScroll}
        data-testid="log-lines"
      >
        {shown.length === 0 ? (
          <p className="log-viewer__empty">
            {filtering ? "No logs match your filters" : "No logs available"}
          </p>
        ) : (
          <ol className="log-viewer__lines">
            {shown.map((line, position) => (
              <li
                key={position}
                className="log-viewer__line"
                data-selected={selected.has(position) || undefined}
                // Keeps Shift-click from selecting page text as well as lines.
                onMouseDown={(event) => event.shiftKey && event.preventDefault()}
                onClick={(event) => {
                  const keys = { extend: event.shiftKey, toggle: event.ctrlKey || event.metaKey };
                  setSelected((current) => nextSelection(current, position, keys));
                }}
              >
                <span className="log-viewer__number">{position + 1}</span>
                <span className={`log-viewer__level log-viewer__level--${line.parsed.level}`}>
                  {line.badge}
                </span>
                {/* ansiToHtml escapes the service's text before adding its own colour spans. */}
                <span className="log-viewer__message" dangerouslySetInnerHTML={{ __html: line.html }} />
              </li>
            ))}
          </ol>
        )}
      </div>

      <footer className="log-viewer__footer">
        <span className={live ? "log-viewer__state log-viewer__state--live" : "log-viewer__state"}>
          {live ? "Live" : "Paused"}
        </span>
        <span>Last updated: {new Date().toLocaleTimeString()}</span>
        <span>Lines: {shown.length}</span>
        {selected.size > 0 && <span>Selected: {selected.size}</span>}
      </footer>
    </div>
  );
}
