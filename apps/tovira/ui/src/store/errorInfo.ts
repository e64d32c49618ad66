// What the store keeps of a failed operation, whatever was thrown.
export interface ErrorInfo {
  message: string;
  status?: number;
  details?: string;
  endpoint?: string;
  // The server's own words for the failure (ApiError's `reason`).
  reason?: string;
  // When it was made, in milliseconds since the epoch.
  timestamp: number;
}

export function toErrorInfo(error: unknown): ErrorInfo {
  const timestamp = Date.now();
  if (typeof error === "object" && error !== null && "status" in error) {
    const e = error as {
      message?: unknown;
      status?: unknown;
      details?: unknown;
      endpoint?: unknown;
      reason?: unknown;
    };
    return {
      message: typeof e.message === "string" && e.message ? e.message : "Unknown error",
      status: typeof e.status === "number" ? e.status : undefined,
      details: typeof e.details === "string" ? e.details : undefined,
      endpoint: typeof e.endpoint === "string" ? e.endpoint : undefined,
      ...(typeof e.reason === "string" && e.reason ? { reason: e.reason } : {}),
      timestamp,
    };
  }
  if (error instanceof Error) return { message: error.message, timestamp };
  if (typeof error === "string") return { message: error, timestamp };
  return { message: "Unknown error", timestamp };
}

// One line for a person: the server's own reason when it gave one, else the message with its
// details ("Network error: Failed to connect to the Kelvane service").
export function describeError(error: unknown): string {
  const info = toErrorInfo(error);
  if (info.reason) return info.reason;
  return info.details && info.details !== info.message ? `${info.message}: ${info.details}` : info.message;
}
