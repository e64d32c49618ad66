// The records of the Kelvane REST API as the interface reads them. A member that the API may
// leave out is optional (`?`); one it writes as null is `| null`; times are RFC 3339 UTC text.

export interface PaginatedResponse<T> {
  data: T[];
  total: number;
}

// ---- Manifest and services -------------------------------------------------------------

export interface Manifest {
  version: string;
  services: Record<string, Service>;
  source?: string | null;
  applied_at?: string | null;
}

export interface BinaryServiceConfig {
  type: "binary";
  binary?: string | null;
  args?: string[];
  env?: Record<string, string>;
  port?: number | null;
}

export interface StaticServiceConfig {
  type: "static";
  port: number;
  root_path?: string;
  index_file?: string;
  spa_mode?: boolean;
  // Served to the site at /config.json.
  runtime_config?: Record<string, string>;
}

// The kind of a service, written flat into the service's own object.
export type ServiceConfig = BinaryServiceConfig | StaticServiceConfig;

export type HealthCheckMethod =
  | { method: "http"; endpoint: string; expected_status?: number[] | null }
  | { method: "tcp"; port?: number | null }
  | { method: "exec"; command: string[]; expected_exit_code?: number | null }
  | { method: "logpattern"; pattern: string; indicates_health?: boolean };

// Durations are text such as "10s" or "1m".
export type HealthCheckConfig = HealthCheckMethod & {
  delay?: string;
  interval?: string;
  timeout?: string;
  retries?: number;
};

export type RestartMode = "never" | "limited" | "always";

export interface RestartConfig {
  mode?: RestartMode;
  attempts?: number;
  delay?: string;
  max_delay?: string;
}

export interface ResourceConfig {
  cpu?: number | null;
  memory?: string | null;
  disk?: string | null;
}

interface ServiceFields {
  name?: string;
  label: string;
  description?: string | null;
  source: string;
  health_check?: HealthCheckConfig;
  restart?: RestartConfig;
  resources?: ResourceConfig;
  shutdown_timeout?: string;
  // Absent or null once the manifest is resolved for this platform.
  variants?: Record<string, ServiceVariant> | null;
}

export type Service = ServiceConfig & ServiceFields;

// A variant may leave the service's kind alone, in which case it carries no `type`.
export type ServiceVariant = (ServiceConfig | { type?: never }) & {
  source?: string | null;
  health_check?: HealthCheckConfig | null;
  restart?: RestartConfig | null;
  resources?: ResourceConfig | null;
};

export type MergeStrategy = "merge" | "replace";

export interface ServiceOverride {
  env?: Record<string, string>;
  env_merge_strategy?: MergeStrategy;
  args?: string[];
  args_merge_strategy?: MergeStrategy;
}

// Service name -> its override.
export type ServiceOverrides = Record<string, ServiceOverride>;

// ---- Running services ------------------------------------------------------------------

export type ServiceState = "Stopped" | "Starting" | "Running" | "Stopping" | "Failed";

export type HealthStatus =
  { status: "unknown" } | { status: "healthy" } | { status: "unhealthy"; status_reason: string };

export type HealthInfo = HealthStatus & {
  consecutive_failures: number;
  last_check?: string | null;
  next_check?: string | null;
};

export interface RestartInfo {
  count: number;
  consecutive_failures: number;
  last_restart?: string | null;
  next_eligible?: string | null;
}

export interface ServiceStatus {
  state: ServiceState;
  pid?: number | null;
  port?: number | null;
  started_at?: string | null;
  stopped_at?: string | null;
  error_message?: string | null;
  health: HealthInfo;
  restart: RestartInfo;
  stdout_path?: string | null;
  stderr_path?: string | null;
}

// A service of the manifest with its runtime status beside its own members.
export type ServiceInstance = Service & { status: ServiceStatus };

export type LogSource = "stdout" | "stderr" | "system";

export interface LogEntry {
  timestamp: string;
  level: string;
  message: string;
  source: LogSource;
}

// ---- Orchestrator ----------------------------------------------------------------------

export type OrchestratorStatusEnum = "running" | "stopped";

export type ReconcilerStatusEnum = "running" | "stopped";

export interface HostInfo {
  platform: string;
  arch: string;
  lan_ip: string;
}

export interface ReconcilerStatus {
  status: ReconcilerStatusEnum;
  manifest_version?: string | null;
  last_reconciliation_at?: string | null;
  next_reconciliation_at?: string | null;
  services_total: number;
  services_running: number;
  services_stopped: number;
  services_failed: number;
  services_starting: number;
  services_downloading: number;
  services_initializing: number;
  services_not_supported: number;
}

export interface OrchestratorStatus {
  status: OrchestratorStatusEnum;
  version: string;
  started_at: string;
  host: HostInfo;
  reconciler: ReconcilerStatus;
  manifest_refresh_enabled: boolean;
  last_manifest_refresh_at?: string | null;
  next_manifest_refresh_at?: string | null;
}
