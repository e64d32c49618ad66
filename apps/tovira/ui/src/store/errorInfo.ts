// What the store keeps of a failed operation, whatever was thrown.
export interface ErrorInfo {
  message: string;
  status?: number;
  details?: string;
  endpoint?: string;
  // When it was made, in milliseconds since the epoch.
  timestamp: number;
}

export function toErrorInfo(error: unknown): ErrorInfo {
  const timestamp = Date.now();
  if (typeof error === "object" && error !== null && "status" in error) {
    const e = error as { message?: unknown; status?: unknown; details?: unknown; endpoint?: unknown };
    return {
      message: String(e.message ?? "Unknown error"),
      status: typeof e.status === "number" ? e.status : undefined,
      details: typeof e.details === "string" ? e.details : undefined,
      endpoint: typeof e.endpoint === "string" ? e.endpoint : undefined,
      timestamp,
    };
  }
  if (error instanceof Error) return { message: error.message, timestamp };
  if (typeof error === "string") return { message: error, timestamp };
  return { message: "Unknown error", timestamp };
}
