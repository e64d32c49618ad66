import type { LogEntry } from "../api/types";

export interface LogViewerProps {
  serviceName: string;
  logs: LogEntry[];
  loading: boolean;
  onRefresh: () => void;
  lineCount: number;
  onLineCountChange: (n: number) => void;
  live: boolean;
  onLiveChange: (live: boolean) => void;
}

// Stand-in until the real viewer lands: the messages, a refresh and a line count.
export function LogViewer({ serviceName, logs, loading, onRefresh, lineCount, onLineCountChange }: LogViewerProps) {
  return (
    <div data-log-viewer={serviceName}>
      <button type="button" onClick={onRefresh} disabled={loading}>
        Refresh logs
      </button>
      <select
        aria-label="Lines"
        value={lineCount}
        onChange={(event) => onLineCountChange(Number(event.target.value))}
      >
        {[50, 100, 200, 500, 1000].map((n) => (
          <option key={n} value={n}>
            {n}
          </option>
        ))}
      </select>
      <ul>
        {logs.map((entry, index) => (
          <li key={index}>{entry.message}</li>
        ))}
      </ul>
    </div>
  );
}
