import { useCallback, useRef, useState } from "react";
import { toast } from "sonner";
import type { LogEntry } from "../api/types";

export const DEFAULT_LOG_LINES = 100;

export type FetchLogs = (name: string, lines: number) => Promise<LogEntry[]>;

export interface ServiceLogs {
  open: boolean;
  setOpen: (open: boolean) => void;
  serviceName: string | null;
  entries: LogEntry[];
  loading: boolean;
  lineCount: number;
  setLineCount: (lines: number) => void;
  live: boolean;
  setLive: (live: boolean) => void;
  // Fetches a service's logs, then opens the sheet on them.
  view: (name: string) => Promise<void>;
  // Fetches the shown service's logs again with the current line count.
  refresh: () => Promise<void>;
}

// The logs sheet's state. Only the answer to the latest fetch is shown: a slow answer for the
// service the user looked at before must not replace the logs of the one they look at now.
export function useServiceLogs(fetchLogs: FetchLogs): ServiceLogs {
  const [open, setOpen] = useState(false);
  const [shown, setShown] = useState<{ name: string; entries: LogEntry[] } | null>(null);
  const [loading, setLoading] = useState(false);
  const [lineCount, setLineCount] = useState(DEFAULT_LOG_LINES);
  const [live, setLive] = useState(false);
  const latest = useRef(0);

  const load = useCallback(
    async (name: string, lines: number, failure: { toast: string; console: string }, then?: () => void) => {
      const call = ++latest.current;
      setLoading(true);
      try {
        const entries = await fetchLogs(name, lines);
        if (call !== latest.current) return;
        setShown({ name, entries });
        then?.();
      } catch (error) {
        if (call !== latest.current) return;
        console.error(failure.console, error);
        toast.error(failure.toast);
      } finally {
        if (call === latest.current) setLoading(false);
      }
    },
    [fetchLogs],
  );

  const view = useCallback(
    (name: string) =>
      load(
        name,
        lineCount,
        { toast: `Failed to fetch logs for ${name}`, console: "Failed to fetch logs:" },
        () => setOpen(true),
      ),
    [load, lineCount],
  );

  const refresh = useCallback(async () => {
    if (!shown) return;
    const { name } = shown;
    await load(name, lineCount, {
      toast: `Failed to refresh logs for ${name}`,
      console: "Failed to refresh logs:",
    });
  }, [load, lineCount, shown]);

  return {
    open,
    setOpen,
    serviceName: shown?.name ?? null,
    entries: shown?.entries ?? [],
    loading,
    lineCount,
    setLineCount,
    live,
    setLive,
    view,
    refresh,
  };
}
