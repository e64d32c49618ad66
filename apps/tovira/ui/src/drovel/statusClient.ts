import type { DrovelStatus } from "./types";

const STATUS_TIMEOUT_MS = 3000;

// drovel's local status endpoint. Each call is cut off after 3 s, so a hung daemon never piles
// up requests behind the 3-second poll.
export class DrovelStatusClient {
  readonly baseUrl: string;

  constructor(host: string, port: number) {
    this.baseUrl = `http://${host}:${port}`;
  }

  async getStatus(): Promise<DrovelStatus> {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), STATUS_TIMEOUT_MS);
    try {
      const response = await fetch(`${this.baseUrl}/status`, {
        headers: { Accept: "application/json" },
        signal: controller.signal,
      });
      if (!response.ok) throw new Error(`HTTP ${response.status}: ${response.statusText}`);
      return (await response.json()) as DrovelStatus;
    } catch (error) {
      if (controller.signal.aborted) throw new Error("Timeout fetching drovel status (3s)");
      if (error instanceof Error) throw error;
      throw new Error("Unknown error fetching drovel status");
    } finally {
      clearTimeout(timer);
    }
  }
}
