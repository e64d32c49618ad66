// Every failure of a call to the REST API. `status` is the HTTP status, or 0 when the API could
// not be reached, 408 when no answer came in time and 500 for any other failure on the way.
export class ApiError extends Error {
  readonly status: number;
  readonly details?: string;
  // The request path without the base URL, such as "/api/services".
  readonly endpoint?: string;
  // The server's own `error` text, when it sent one. The message of a well-known status is the
  // interface's fixed word for it ("Bad request"), so this is where the reason itself is kept.
  readonly reason?: string;

  constructor(status: number, message: string, details?: string, endpoint?: string, reason?: string) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.details = details;
    this.endpoint = endpoint;
    this.reason = reason;
  }
}
