// The records of the Kelvane REST API under the names the interface uses. Every one of them is
// the API's own schema from its document (schema.d.ts, generated from /api/openapi.json by
// `npm run api-types`), so a record the API changes shows as a type error where it is read.
import type { components, paths } from "./schema";

type Schemas = components["schemas"];

export type ErrorResponse = Schemas["ErrorResponse"];

// ---- Manifest and services -------------------------------------------------------------

export type Manifest = Schemas["Manifest"];
export type Service = Schemas["Service"];
export type ServiceConfig = Schemas["ServiceConfig"];
export type BinaryServiceConfig = Extract<ServiceConfig, { type: "binary" }>;
export type StaticServiceConfig = Extract<ServiceConfig, { type: "static" }>;
export type ServiceVariant = Schemas["ServiceVariant"];
export type HealthCheckMethod = Schemas["HealthCheckMethod"];
export type HealthCheckConfig = Schemas["HealthCheckConfig"];
export type RestartMode = Schemas["RestartMode"];
export type RestartConfig = Schemas["RestartConfig"];
export type ResourceConfig = Schemas["ResourceConfig"];
export type MergeStrategy = Schemas["MergeStrategy"];
export type ServiceOverride = Schemas["ServiceOverride"];
// Service name -> its override.
export type ServiceOverrides = Schemas["ServiceOverrides"];

// ---- Running services ------------------------------------------------------------------

export type ServiceState = Schemas["ServiceState"];
export type HealthStatus = Schemas["HealthStatus"];
export type HealthInfo = Schemas["HealthInfo"];
export type RestartInfo = Schemas["RestartInfo"];
export type ServiceStatus = Schemas["ServiceStatus"];
// A service of the manifest with its runtime status beside its own members.
export type ServiceInstance = Schemas["ServiceInstance"];
export type LogSource = Schemas["LogSource"];
export type LogEntry = Schemas["LogEntry"];

// ---- Orchestrator ----------------------------------------------------------------------

export type OrchestratorStatusEnum = Schemas["OrchestratorStatusEnum"];
export type ReconcilerStatusEnum = Schemas["ReconcilerStatusEnum"];
export type HostInfo = Schemas["HostInfo"];
export type ReconcilerStatus = Schemas["ReconcilerStatus"];
export type OrchestratorStatus = Schemas["OrchestratorStatus"];

// ---- Operations ------------------------------------------------------------------------

export type ApiPath = keyof paths;
export type ApiMethod = "get" | "post" | "delete";

// The operation at a documented path and method (never, when the document has none).
type Operation<P extends ApiPath, M extends ApiMethod> = NonNullable<paths[P][M]>;

type JsonContent<R> = R extends { content: { "application/json": infer Body } } ? Body : never;

// What a successful answer holds: the JSON body of its 200, or nothing for a 204.
export type Answer<P extends ApiPath, M extends ApiMethod> =
  Operation<P, M> extends { responses: infer Responses }
    ? Responses extends { 200: infer Ok }
      ? JsonContent<Ok>
      : Responses extends { 204: unknown }
        ? void
        : never
    : never;

// The JSON body the operation takes (never, when it takes none).
export type RequestBody<P extends ApiPath, M extends ApiMethod> =
  Operation<P, M> extends { requestBody?: infer Body } ? JsonContent<NonNullable<Body>> : never;
