// The connection to the API as the views show it: connecting, waiting out a back-off of 1, 2, 4,
// 8, 16 s after an unreachable API (counting the seconds down), connected, or given up after
// the last try ("error") until an answer comes. The countdown's timer is kept here, not in the
// store's state.
import type { ErrorInfo } from "./errorInfo";

export type ConnectionState = "connecting" | "waiting" | "connected" | "error";

export interface ConnectionFields {
  connectionState: ConnectionState;
  retryCount: number;
  maxRetries: number;
  nextRetryIn: number;
  lastError: string | null;
}

export const initialConnection: ConnectionFields = {
  connectionState: "connecting",
  retryCount: 0,
  maxRetries: 5,
  nextRetryIn: 0,
  lastError: null,
};

// An API out of reach, as the client reports it: a request that failed before any answer
// (status 0), whatever words the engine used. An answer with an error, or a time-out, is not.
export function isUnreachable(error: ErrorInfo): boolean {
  return error.status === 0;
}

export interface Connection {
  // The status call was answered.
  reached: () => void;
  // The status call failed: an unreachable API starts the next back-off, or gives up after the
  // last try.
  failed: (error: ErrorInfo) => void;
  // Starts the next back-off now; when it has counted down, `reconnect` runs.
  retry: () => void;
  // Back to connecting, with no countdown and no tries counted.
  reset: () => void;
}

export function createConnection(
  set: (fields: Partial<ConnectionFields>) => void,
  get: () => ConnectionFields,
  reconnect: () => void,
): Connection {
  let countdown: ReturnType<typeof setInterval> | null = null;
  const stopCountdown = () => {
    if (countdown !== null) clearInterval(countdown);
    countdown = null;
  };

  const retry = () => {
    stopCountdown();
    const attempt = get().retryCount + 1;
    if (attempt > get().maxRetries) {
      set({ connectionState: "error", retryCount: attempt, nextRetryIn: 0 });
      return;
    }
    const delay = Math.min(2 ** (attempt - 1), 30);
    set({ connectionState: "waiting", retryCount: attempt, nextRetryIn: delay });
    countdown = setInterval(() => {
      const left = get().nextRetryIn - 1;
      if (left > 0) {
        set({ nextRetryIn: left });
        return;
      }
      stopCountdown();
      set({ nextRetryIn: 0, connectionState: "connecting" });
      reconnect();
    }, 1000);
  };

  return {
    reached() {
      set({ connectionState: "connected", lastError: null });
    },
    failed(error) {
      set({ lastError: error.message });
      if (!isUnreachable(error)) return;
      if (get().retryCount < get().maxRetries) retry();
      else set({ connectionState: "error" });
    },
    retry,
    reset() {
      stopCountdown();
      set({ connectionState: "connecting", retryCount: 0, nextRetryIn: 0, lastError: null });
    },
  };
}
