// drovel's status, read from the service's own port every 3 s while its card asks for it.
import type { ServiceInstance } from "../api/types";
import { DrovelStatusClient } from "../drovel/statusClient";
import type { DrovelStatus } from "../drovel/types";
import { createPoll } from "./poll";

export const DROVEL_POLL_INTERVAL_MS = 3000;

export interface DrovelFields {
  drovelStatus: DrovelStatus | null;
  drovelStatusError: string | null;
  drovelStatusLastFetch: number | null;
}

export const initialDrovel: DrovelFields = {
  drovelStatus: null,
  drovelStatusError: null,
  drovelStatusLastFetch: null,
};

export interface DrovelActions {
  fetchDrovelStatus: () => Promise<void>;
  startDrovelPolling: () => void;
  stopDrovelPolling: () => void;
  drovelPolling: () => boolean;
}

export function createDrovelPoll(
  set: (fields: Partial<DrovelFields>) => void,
  services: () => ServiceInstance[],
): DrovelActions {
  async function fetchDrovelStatus() {
    const drovel = services().find((s) => s.name === "drovel");
    if (!drovel) {
      set({ drovelStatusError: "Drovel service not found", drovelStatusLastFetch: Date.now() });
      return;
    }
    const port = drovel.status.port;
    if (drovel.status.state !== "Running" || port === null || port === undefined) {
      set({ drovelStatusError: "Drovel service not running", drovelStatusLastFetch: Date.now() });
      return;
    }
    try {
      const status = await new DrovelStatusClient("localhost", port).getStatus();
      set({ drovelStatus: status, drovelStatusError: null, drovelStatusLastFetch: Date.now() });
    } catch (raw) {
      console.error("Failed to fetch drovel status:", raw);
      const message = raw instanceof Error && raw.message ? raw.message : "Failed to fetch status";
      // The last document stays: the card keeps grading on it.
      set({ drovelStatusError: message, drovelStatusLastFetch: Date.now() });
    }
  }

  const poll = createPoll(DROVEL_POLL_INTERVAL_MS, () => void fetchDrovelStatus());
  return {
    fetchDrovelStatus,
    startDrovelPolling() {
      void fetchDrovelStatus();
      poll.start();
    },
    stopDrovelPolling: poll.stop,
    drovelPolling: poll.running,
  };
}
