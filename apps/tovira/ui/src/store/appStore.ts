// The interface's one state store: every record the views show that comes from the REST API,
// every operation they trigger, the 2-second poll of the status and the services, and the
// connection state with its reconnection back-off. Views read it and call its actions; none of
// them talks to the API client.
import { create, type StoreApi, type UseBoundStore } from "zustand";
import { apiClient, type ApiClient } from "../api/client";
import type { LogEntry, Manifest, OrchestratorStatus, ServiceInstance, ServiceOverrides } from "../api/types";
import { DrovelStatusClient } from "../drovel/statusClient";
import type { DrovelStatus } from "../drovel/types";
import { toErrorInfo, type ErrorInfo } from "./errorInfo";

export type ConnectionState = "connecting" | "waiting" | "connected" | "error";

// The operations whose busy flag and last error the store keeps; "service-{name}" per service.
export type OperationKey =
  | "services"
  | "orchestrator"
  | "manifest"
  | "manifestVersions"
  | "serviceOverrides"
  | "manifestUpdate"
  | "manifestRefresh"
  | "overridesUpdate"
  | "overridesClear"
  | "orchestratorStart"
  | "orchestratorStop"
  | "orchestratorRestart"
  | "resetDatabase"
  | "resetCache"
  | "resetData"
  | `service-${string}`;

export const POLL_INTERVAL_MS = 2000;
export const DROVEL_POLL_INTERVAL_MS = 3000;

export type StoreClient = Pick<
  ApiClient,
  | "getManifest"
  | "listManifestVersions"
  | "setManifest"
  | "setManifestFromFile"
  | "setManifestFromUrl"
  | "refreshManifest"
  | "getServiceOverrides"
  | "setServiceOverrides"
  | "clearServiceOverrides"
  | "listServices"
  | "startService"
  | "stopService"
  | "restartService"
  | "getServiceLogs"
  | "getOrchestratorStatus"
  | "startOrchestrator"
  | "stopOrchestrator"
  | "restartOrchestrator"
  | "resetDatabase"
  | "resetCache"
  | "resetData"
>;

type Timer = ReturnType<typeof setInterval>;

export interface AppState {
  services: ServiceInstance[];
  orchestratorStatus: OrchestratorStatus | null;
  manifest: Manifest | null;
  manifestVersions: Manifest[];
  serviceOverrides: ServiceOverrides | null;
  drovelStatus: DrovelStatus | null;
  drovelStatusError: string | null;
  drovelStatusLastFetch: number | null;
  connectionState: ConnectionState;
  retryCount: number;
  maxRetries: number;
  nextRetryIn: number;
  lastError: string | null;
  isLoading: Partial<Record<OperationKey, boolean>>;
  errors: Partial<Record<OperationKey, ErrorInfo | null>>;
  _pollingInterval: Timer | null;
  _retryTimeout: Timer | null;
  _drovelPollingInterval: Timer | null;
  _isInitialized: boolean;
}

export interface AppActions {
  initialize: () => Promise<void>;
  cleanup: () => void;
  resetConnectionState: () => void;
  retryConnection: () => void;
  fetchServices: (showLoading?: boolean) => Promise<void>;
  fetchOrchestratorStatus: (showLoading?: boolean) => Promise<void>;
  // Quietly (showLoading false, as the poll asks while no manifest is known): no loading flag,
  // a write only when something changed, and no console line for the 404 of "none stored".
  fetchManifest: (showLoading?: boolean) => Promise<void>;
  fetchManifestVersions: () => Promise<void>;
  fetchServiceOverrides: () => Promise<void>;
  // The stored document as it is now (null when none is stored), for a read-modify-write;
  // unlike fetchServiceOverrides it throws, so a failed read never passes for an empty one.
  reloadServiceOverrides: () => Promise<ServiceOverrides | null>;
  setManifestFromUrl: (url: string) => Promise<void>;
  setManifestFromFile: (path: string) => Promise<void>;
  setManifestFromJson: (text: string) => Promise<void>;
  refreshManifest: () => Promise<void>;
  updateServiceOverrides: (overrides: ServiceOverrides) => Promise<void>;
  clearServiceOverrides: () => Promise<void>;
  startService: (name: string) => Promise<void>;
  stopService: (name: string) => Promise<void>;
  restartService: (name: string) => Promise<void>;
  fetchServiceLogs: (name: string, lines?: number) => Promise<LogEntry[]>;
  startOrchestrator: () => Promise<void>;
  stopOrchestrator: () => Promise<void>;
  restartOrchestrator: () => Promise<void>;
  resetDatabase: () => Promise<void>;
  resetCache: () => Promise<void>;
  resetData: () => Promise<void>;
  fetchDrovelStatus: () => Promise<void>;
  startDrovelPolling: () => void;
  stopDrovelPolling: () => void;
}

export type AppStore = AppState & AppActions;

export const initialState: AppState = {
  services: [],
  orchestratorStatus: null,
  manifest: null,
  manifestVersions: [],
  serviceOverrides: null,
  drovelStatus: null,
  drovelStatusError: null,
  drovelStatusLastFetch: null,
  connectionState: "connecting",
  retryCount: 0,
  maxRetries: 5,
  nextRetryIn: 0,
  lastError: null,
  isLoading: {},
  errors: {},
  _pollingInterval: null,
  _retryTimeout: null,
  _drovelPollingInterval: null,
  _isInitialized: false,
};

// An unreachable API, as opposed to one that answered with an error or timed out.
function isUnreachable(error: ErrorInfo): boolean {
  const message = error.message.toLowerCase();
  return error.status === 0 || message.includes("fetch") || message.includes("connection");
}

function sameJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

export function createAppStore(client: StoreClient): UseBoundStore<StoreApi<AppStore>> {
  return create<AppStore>()((set, get) => {
    // The first initialisation is in flight: a second call (the reconnection countdown) must
    // not start a second poll beside the first one's.
    let initializing: Promise<void> | null = null;

    const setLoading = (key: OperationKey, busy: boolean) =>
      set((s) => ({ isLoading: { ...s.isLoading, [key]: busy } }));
    const setError = (key: OperationKey, error: ErrorInfo | null) =>
      set((s) => ({ errors: { ...s.errors, [key]: error } }));
    // Clears a recorded error without a redraw when there is none.
    const clearError = (key: OperationKey) => {
      if (get().errors[key]) setError(key, null);
    };

    // A fetch records its failure and writes its console line; it never throws.
    async function fetching<T>(
      key: OperationKey,
      showLoading: boolean,
      consoleLine: string,
      call: () => Promise<T>,
      apply: (value: T) => void,
      onError?: (error: ErrorInfo, raw: unknown) => boolean,
    ): Promise<void> {
      if (showLoading) setLoading(key, true);
      try {
        apply(await call());
      } catch (raw) {
        const error = toErrorInfo(raw);
        if (onError?.(error, raw)) return;
        setError(key, error);
        console.error(consoleLine, raw);
      } finally {
        if (showLoading) setLoading(key, false);
      }
    }

    // An action that changes something records its failure, writes its console line and passes
    // the error on to the view that called it.
    async function acting<T>(
      key: OperationKey | null,
      consoleLine: string,
      call: () => Promise<T>,
    ): Promise<T> {
      if (key) setLoading(key, true);
      try {
        const result = await call();
        if (key) clearError(key);
        return result;
      } catch (raw) {
        if (key) setError(key, toErrorInfo(raw));
        console.error(consoleLine, raw);
        throw raw;
      } finally {
        if (key) setLoading(key, false);
      }
    }

    const stopCountdown = () => {
      const timer = get()._retryTimeout;
      if (timer !== null) clearInterval(timer);
      set({ _retryTimeout: null });
    };

    const refetchAfterReset = async () => {
      await get().fetchOrchestratorStatus();
      await get().fetchServices();
      await get().fetchManifest();
      await get().fetchServiceOverrides();
    };

    const serviceAction =
      (verb: "start" | "stop" | "restart", call: (name: string) => Promise<void>) => (name: string) =>
        acting(`service-${name}`, `Failed to ${verb} service ${name}:`, async () => {
          await call(name);
          await get().fetchServices();
        });

    const orchestratorAction = (
      key: OperationKey,
      consoleLine: string,
      call: () => Promise<void>,
      refetch: () => Promise<void>,
    ) =>
      acting(key, consoleLine, async () => {
        await call();
        await refetch();
      });

    const refetchStatusAndServices = async () => {
      await get().fetchOrchestratorStatus();
      await get().fetchServices();
    };

    const manifestAction = (key: OperationKey, consoleLine: string, call: () => Promise<Manifest>) =>
      acting(key, consoleLine, async () => {
        set({ manifest: await call() });
        await get().fetchServices();
      });

    return {
      ...initialState,

      initialize() {
        if (get()._isInitialized) {
          console.warn("Store already initialized");
          return Promise.resolve();
        }
        if (initializing) return initializing;
        console.log("Initializing app store...");
        initializing = (async () => {
          await Promise.all([
            get().fetchOrchestratorStatus(),
            get().fetchServices(),
            get().fetchManifest(),
            get().fetchServiceOverrides(),
          ]);
          const poll = setInterval(() => {
            void get().fetchOrchestratorStatus(false);
            void get().fetchServices(false);
            // A manifest stored by another road (the settings, a client of the API) would
            // otherwise never be seen, and the page would wait on its set-up screen for ever.
            if (get().manifest === null && get().connectionState === "connected") {
              void get().fetchManifest(false);
            }
          }, POLL_INTERVAL_MS);
          set({ _pollingInterval: poll, _isInitialized: true });
        })().finally(() => {
          initializing = null;
        });
        return initializing;
      },

      cleanup() {
        const { _pollingInterval, _drovelPollingInterval } = get();
        if (_pollingInterval !== null) clearInterval(_pollingInterval);
        if (_drovelPollingInterval !== null) clearInterval(_drovelPollingInterval);
        stopCountdown();
        set({
          _pollingInterval: null,
          _drovelPollingInterval: null,
          connectionState: "connecting",
          retryCount: 0,
          nextRetryIn: 0,
          lastError: null,
          _isInitialized: false,
        });
      },

      resetConnectionState() {
        stopCountdown();
        set({ connectionState: "connecting", retryCount: 0, nextRetryIn: 0, lastError: null });
      },

      retryConnection() {
        stopCountdown();
        const attempt = get().retryCount + 1;
        if (attempt > get().maxRetries) {
          set({ connectionState: "error", retryCount: attempt, nextRetryIn: 0 });
          return;
        }
        const delay = Math.min(2 ** (attempt - 1), 30);
        set({ connectionState: "waiting", retryCount: attempt, nextRetryIn: delay });
        const countdown = setInterval(() => {
          const left = get().nextRetryIn - 1;
          if (left > 0) {
            set({ nextRetryIn: left });
            return;
          }
          clearInterval(countdown);
          set({ nextRetryIn: 0, connectionState: "connecting", _retryTimeout: null });
          void get().initialize();
        }, 1000);
        set({ _retryTimeout: countdown });
      },

      fetchServices(showLoading = true) {
        return fetching(
          "services",
          showLoading,
          "Failed to fetch services:",
          () => client.listServices(),
          (page) => {
            if (showLoading || !sameJson(get().services, page.data)) set({ services: page.data });
            clearError("services");
          },
        );
      },

      fetchOrchestratorStatus(showLoading = true) {
        return fetching(
          "orchestrator",
          showLoading,
          "Failed to fetch orchestrator status:",
          () => client.getOrchestratorStatus(),
          (status) => {
            if (showLoading || !sameJson(get().orchestratorStatus, status)) {
              set({ orchestratorStatus: status });
            }
            set({ connectionState: "connected", lastError: null });
            clearError("orchestrator");
          },
          (error, raw) => {
            setError("orchestrator", error);
            set({ lastError: error.message });
            console.error("Failed to fetch orchestrator status:", raw);
            if (isUnreachable(error)) {
              if (get().retryCount < get().maxRetries) get().retryConnection();
              else set({ connectionState: "error" });
            }
            return true;
          },
        );
      },

      fetchManifest(showLoading = true) {
        return fetching(
          "manifest",
          showLoading,
          "Failed to fetch manifest:",
          () => client.getManifest(),
          (manifest) => {
            if (showLoading || !sameJson(get().manifest, manifest)) set({ manifest });
            clearError("manifest");
          },
          showLoading
            ? undefined
            : (error, raw) => {
                const known = get().errors.manifest;
                if (known?.status !== error.status || known?.message !== error.message) {
                  setError("manifest", error);
                }
                if (error.status !== 404) console.error("Failed to fetch manifest:", raw);
                return true;
              },
        );
      },

      fetchManifestVersions() {
        return fetching(
          "manifestVersions",
          true,
          "Failed to fetch manifest versions:",
          () => client.listManifestVersions(),
          (page) => {
            set({ manifestVersions: page.data });
            clearError("manifestVersions");
          },
        );
      },

      fetchServiceOverrides() {
        return fetching(
          "serviceOverrides",
          true,
          "Failed to fetch service overrides:",
          () => client.getServiceOverrides(),
          (overrides) => {
            set({ serviceOverrides: overrides });
            clearError("serviceOverrides");
          },
          (error) => {
            if (error.status !== 404) return false;
            set({ serviceOverrides: null });
            clearError("serviceOverrides");
            console.log("No service overrides found (404) - this is expected");
            return true;
          },
        );
      },

      reloadServiceOverrides: () =>
        acting("serviceOverrides", "Failed to fetch service overrides:", async () => {
          let overrides: ServiceOverrides | null;
          try {
            overrides = await client.getServiceOverrides();
          } catch (raw) {
            if (toErrorInfo(raw).status !== 404) throw raw;
            overrides = null;
          }
          set({ serviceOverrides: overrides });
          return overrides;
        }),

      setManifestFromUrl: (url) =>
        manifestAction("manifestUpdate", "Failed to set manifest from URL:", () =>
          client.setManifestFromUrl(url),
        ),
      setManifestFromFile: (path) =>
        manifestAction("manifestUpdate", "Failed to set manifest from file:", () =>
          client.setManifestFromFile(path),
        ),
      setManifestFromJson: (text) =>
        manifestAction("manifestUpdate", "Failed to set manifest from JSON:", () => client.setManifest(text)),
      refreshManifest: () =>
        manifestAction("manifestRefresh", "Failed to refresh manifest:", () => client.refreshManifest()),

      updateServiceOverrides: (overrides) =>
        acting("overridesUpdate", "Failed to update service overrides:", async () => {
          await client.setServiceOverrides(JSON.stringify(overrides));
          set({ serviceOverrides: await client.getServiceOverrides() });
        }),
      clearServiceOverrides: () =>
        acting("overridesClear", "Failed to clear service overrides:", async () => {
          await client.clearServiceOverrides();
          set({ serviceOverrides: null });
        }),

      startService: serviceAction("start", (name) => client.startService(name)),
      stopService: serviceAction("stop", (name) => client.stopService(name)),
      restartService: serviceAction("restart", (name) => client.restartService(name)),

      fetchServiceLogs: (name, lines = 100) =>
        acting(null, `Failed to fetch logs for ${name}:`, async () => {
          const page = await client.getServiceLogs(name, lines);
          return page.data;
        }),

      startOrchestrator: () =>
        orchestratorAction(
          "orchestratorStart",
          "Failed to start orchestrator:",
          () => client.startOrchestrator(),
          refetchStatusAndServices,
        ),
      stopOrchestrator: () =>
        orchestratorAction(
          "orchestratorStop",
          "Failed to stop orchestrator:",
          () => client.stopOrchestrator(),
          refetchStatusAndServices,
        ),
      restartOrchestrator: () =>
        orchestratorAction(
          "orchestratorRestart",
          "Failed to restart orchestrator:",
          () => client.restartOrchestrator(),
          refetchStatusAndServices,
        ),
      resetDatabase: () =>
        orchestratorAction(
          "resetDatabase",
          "Failed to reset database:",
          () => client.resetDatabase(),
          refetchAfterReset,
        ),
      resetData: () =>
        orchestratorAction("resetData", "Failed to reset data:", () => client.resetData(), refetchAfterReset),
      resetCache: () =>
        orchestratorAction(
          "resetCache",
          "Failed to reset cache:",
          () => client.resetCache(),
          refetchStatusAndServices,
        ),

      async fetchDrovelStatus() {
        const drovel = get().services.find((s) => s.name === "drovel");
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
      },

      startDrovelPolling() {
        get().stopDrovelPolling();
        void get().fetchDrovelStatus();
        const poll = setInterval(() => void get().fetchDrovelStatus(), DROVEL_POLL_INTERVAL_MS);
        set({ _drovelPollingInterval: poll });
      },

      stopDrovelPolling() {
        const poll = get()._drovelPollingInterval;
        if (poll === null) return;
        clearInterval(poll);
        set({ _drovelPollingInterval: null });
      },
    };
  });
}

export const useAppStore = createAppStore(apiClient);
