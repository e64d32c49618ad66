import { config } from "../config";
import { ApiError } from "./error";
import type { Answer, ApiMethod, ApiPath, RequestBody } from "./types";

type Method = "GET" | "POST" | "DELETE";

const REQUEST_TIMEOUT_MS = 10_000;

const JSON_HEADERS = {
  "Content-Type": "application/json",
  Accept: "application/json",
} as const;

// Statuses whose meaning the interface names itself; the server's own `error` text is kept
// apart, as the error's `reason`.
const KNOWN_STATUSES: Record<number, { message: string; details: string }> = {
  400: { message: "Bad request", details: "The request is invalid" },
  401: { message: "Unauthorized", details: "Authentication required" },
  403: { message: "Forbidden", details: "Access denied" },
  404: { message: "Resource not found", details: "The requested resource was not found" },
  409: { message: "Conflict", details: "Cannot perform this action due to a conflict" },
  422: { message: "Validation error", details: "The request data is invalid" },
  500: { message: "Server error", details: "Internal server error" },
  503: { message: "Service unavailable", details: "The service is temporarily unavailable" },
};

// A documented path with its {name} filled in, escaped.
function fill(path: string, params: Record<string, string>): string {
  return path.replace(/\{(\w+)\}/g, (_, key: string) => encodeURIComponent(params[key] ?? ""));
}

interface Call<P extends ApiPath, M extends ApiMethod> {
  params?: Record<string, string>;
  query?: string;
  body?: RequestBody<P, M>;
}

// The interface's one client of the Kelvane REST API: every failure comes out as an ApiError.
export class ApiClient {
  readonly baseUrl: string;
  readonly retryAttempts = 10;
  readonly retryDelay = 500;

  constructor(baseUrl: string) {
    this.baseUrl = baseUrl.endsWith("/") ? baseUrl.slice(0, -1) : baseUrl;
  }

  async getManifest() {
    return this.call("get", "/api/manifest");
  }

  async listManifestVersions() {
    return this.call("get", "/api/manifest/history");
  }

  // A text that is not JSON throws its parse error before anything is sent; what it holds is
  // the server's to judge.
  async setManifest(text: string) {
    const manifest = JSON.parse(text) as RequestBody<"/api/manifest", "post">;
    return this.call("post", "/api/manifest", { body: manifest });
  }

  async setManifestFromFile(path: string) {
    return this.call("post", "/api/manifest/file", { body: { path } });
  }

  async setManifestFromUrl(url: string) {
    return this.call("post", "/api/manifest/url", { body: { url } });
  }

  async refreshManifest() {
    return this.call("post", "/api/manifest/refresh");
  }

  async getServiceOverrides() {
    return this.call("get", "/api/services/overrides");
  }

  // A text that is not JSON throws its parse error before anything is sent.
  async setServiceOverrides(text: string) {
    const overrides = JSON.parse(text) as RequestBody<"/api/services/overrides", "post">;
    return this.call("post", "/api/services/overrides", { body: overrides });
  }

  async clearServiceOverrides() {
    return this.call("delete", "/api/services/overrides");
  }

  async listServices() {
    return this.call("get", "/api/services");
  }

  async getService(name: string) {
    return this.call("get", "/api/services/{name}", { params: { name } });
  }

  async startService(name: string) {
    return this.call("post", "/api/services/{name}/start", { params: { name } });
  }

  async stopService(name: string) {
    return this.call("post", "/api/services/{name}/stop", { params: { name } });
  }

  async restartService(name: string) {
    return this.call("post", "/api/services/{name}/restart", { params: { name } });
  }

  async getServiceLogs(name: string, lines = 100) {
    return this.call("get", "/api/services/{name}/logs", { params: { name }, query: `?lines=${lines}` });
  }

  // The interface's connection state follows this call, so a short outage is ridden out here.
  async getOrchestratorStatus() {
    return this.withRetry(() => this.call("get", "/api/orchestrator/status"));
  }

  async startOrchestrator() {
    return this.call("post", "/api/orchestrator/start");
  }

  async stopOrchestrator() {
    return this.call("post", "/api/orchestrator/stop");
  }

  async restartOrchestrator() {
    return this.call("post", "/api/orchestrator/restart");
  }

  async resetDatabase() {
    return this.call("post", "/api/orchestrator/reset_database");
  }

  async resetCache() {
    return this.call("post", "/api/orchestrator/reset_cache");
  }

  async resetData() {
    return this.call("post", "/api/orchestrator/reset_data");
  }

  // One documented operation: its path and method must be in the API's document, and its body
  // and answer are the document's types.
  private call<P extends ApiPath, M extends ApiMethod>(
    method: M,
    path: P,
    { params = {}, query = "", body }: Call<P, M> = {},
  ): Promise<Answer<P, M>> {
    const verb = method.toUpperCase() as Method;
    return this.request<Answer<P, M>>(verb, fill(path, params) + query, body);
  }

  private async request<T>(method: Method, path: string, body?: unknown): Promise<T> {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
    let responded = false;
    try {
      const response = await fetch(`${this.baseUrl}${path}`, {
        method,
        headers: JSON_HEADERS,
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: controller.signal,
      });
      responded = true;
      if (!response.ok) {
        return await this.handleErrorResponse(response, path);
      }
      if (response.status === 204) {
        return undefined as T;
      }
      return (await response.json()) as T;
    } catch (error) {
      if (error instanceof ApiError) {
        throw error;
      }
      if (controller.signal.aborted) {
        throw new ApiError(408, "Request timeout", "The request took too long to complete", path);
      }
      // Engines word an unreachable host differently: Chromium says "Failed to fetch", WebKit,
      // which shows the desktop window, "Load failed". Both throw a TypeError from fetch() before
      // any response, and only this status 0 sends the interface into its reconnection back-off.
      const message = error instanceof Error ? error.message : undefined;
      if ((!responded && error instanceof TypeError) || message?.includes("fetch")) {
        throw new ApiError(0, "Network error", "Failed to connect to the Kelvane service", path);
      }
      throw new ApiError(500, "Unknown error", message ?? "An unknown error occurred", path);
    } finally {
      clearTimeout(timer);
    }
  }

  private async handleErrorResponse(response: Response, path: string): Promise<never> {
    let message = `HTTP ${response.status}`;
    let details: string | undefined;
    let reason: string | undefined;
    let text: string | undefined;
    try {
      text = await response.text();
    } catch {
      details = response.statusText || undefined;
    }
    if (text !== undefined) {
      const body = parseJson(text);
      if (body === undefined) {
        details = text || undefined;
      } else if (isErrorBody(body)) {
        message = body.error;
        reason = body.error;
        details = typeof body.details === "string" && body.details ? body.details : undefined;
      }
    }
    const known = KNOWN_STATUSES[response.status];
    if (known) {
      throw new ApiError(response.status, known.message, details ?? known.details, path, reason);
    }
    throw new ApiError(response.status, message, details, path, reason);
  }

  private async withRetry<T>(operation: () => Promise<T>): Promise<T> {
    for (let attempt = 1; ; attempt++) {
      try {
        return await operation();
      } catch (error) {
        if (attempt >= this.retryAttempts) throw error;
        await new Promise((resolve) => setTimeout(resolve, this.retryDelay));
      }
    }
  }
}

// undefined when the text is not JSON.
function parseJson(text: string): unknown {
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

function isErrorBody(body: unknown): body is { error: string; details?: unknown } {
  return (
    typeof body === "object" &&
    body !== null &&
    "error" in body &&
    typeof body.error === "string" &&
    body.error !== ""
  );
}

export const apiClient = new ApiClient(config.apiUrl);
