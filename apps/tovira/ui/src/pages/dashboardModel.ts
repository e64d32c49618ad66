// What the dashboard derives from the service list: which cards show, in which order, and the
// figures of the summary bar. Kept free of React so that each rule can be checked on its own.
import type { ServiceInstance } from "../api/types";

export type ServiceFilter =
  "all" | "running" | "stopped" | "failed" | "starting" | "healthy" | "unhealthy" | "binary" | "static";

// The filter selector's options in their order; a separator stands before the kinds.
export const STATE_FILTERS: ReadonlyArray<{ value: ServiceFilter; label: string }> = [
  { value: "all", label: "All Services" },
  { value: "running", label: "Running" },
  { value: "stopped", label: "Stopped" },
  { value: "failed", label: "Failed" },
  { value: "starting", label: "Starting" },
  { value: "healthy", label: "Healthy" },
  { value: "unhealthy", label: "Unhealthy" },
];
export const KIND_FILTERS: ReadonlyArray<{ value: ServiceFilter; label: string }> = [
  { value: "binary", label: "Services (Binary)" },
  { value: "static", label: "Webapps (Static)" },
];

export function isServiceFilter(value: string): value is ServiceFilter {
  return [...STATE_FILTERS, ...KIND_FILTERS].some((option) => option.value === value);
}

// A record from the API always carries its name; the manifest's own type leaves it optional.
export function serviceName(service: ServiceInstance): string {
  return service.name ?? "";
}

export function matchesSearch(service: ServiceInstance, search: string): boolean {
  if (search === "") return true;
  const needle = search.toLowerCase();
  return [service.name, service.label, service.description].some(
    (text) => typeof text === "string" && text.toLowerCase().includes(needle),
  );
}

export function matchesFilter(service: ServiceInstance, filter: ServiceFilter): boolean {
  switch (filter) {
    case "all":
      return true;
    case "binary":
    case "static":
      return service.type === filter;
    case "healthy":
    case "unhealthy":
      return service.status.health.status === filter;
    default:
      return service.status.state.toLowerCase() === filter;
  }
}

// Static services (the web apps) first, then by name in the user's collation.
export function compareServices(a: ServiceInstance, b: ServiceInstance): number {
  const kind = Number(b.type === "static") - Number(a.type === "static");
  return kind !== 0 ? kind : serviceName(a).localeCompare(serviceName(b));
}

export function visibleServices(
  services: readonly ServiceInstance[],
  search: string,
  filter: ServiceFilter,
): ServiceInstance[] {
  return services
    .filter((service) => matchesSearch(service, search) && matchesFilter(service, filter))
    .sort(compareServices);
}

// The earlier of two RFC 3339 times. They are compared as instants: as text, "10:00:00.5Z"
// would sort before "10:00:00Z" because the API leaves out a zero fraction. A time that cannot
// be read loses to one that can.
function earlier(a: string | null, b: string): string {
  if (a === null) return b;
  const [ta, tb] = [Date.parse(a), Date.parse(b)];
  if (Number.isNaN(tb)) return a;
  if (Number.isNaN(ta)) return b;
  return tb < ta ? b : a;
}

export interface ServiceSummary {
  total: number;
  running: number;
  failed: number;
  healthy: number;
  // The earliest scheduled health check of any service, or null.
  nextHealthCheck: string | null;
  pendingRestarts: number;
  // The earliest time a pending restart may happen, or null.
  nextRestart: string | null;
}

export function summarize(services: readonly ServiceInstance[]): ServiceSummary {
  const summary: ServiceSummary = {
    total: services.length,
    running: 0,
    failed: 0,
    healthy: 0,
    nextHealthCheck: null,
    pendingRestarts: 0,
    nextRestart: null,
  };
  for (const { status } of services) {
    if (status.state === "Running") summary.running++;
    if (status.state === "Failed") summary.failed++;
    if (status.health.status === "healthy") summary.healthy++;
    if (status.health.next_check) {
      summary.nextHealthCheck = earlier(summary.nextHealthCheck, status.health.next_check);
    }
    if (status.restart.next_eligible) {
      summary.pendingRestarts++;
      summary.nextRestart = earlier(summary.nextRestart, status.restart.next_eligible);
    }
  }
  return summary;
}

// The host a manifest was fetched from; a manifest loaded from a file has none.
export function manifestHost(source: string | null | undefined): string | null {
  if (!source) return null;
  try {
    const url = new URL(source);
    return url.protocol === "http:" || url.protocol === "https:" ? url.host : null;
  } catch {
    return null;
  }
}

// "1 service", "2 services".
export function counted(count: number, word: string): string {
  return `${count} ${word}${count > 1 ? "s" : ""}`;
}
