// What the views ask the store to do: the fetches of the records (each records its failure and
// never throws; a poll's fetch writes only what changed) and the actions that change something
// (each records its failure and passes it on to the view that asked).
import type { Manifest, ServiceOverrides } from "../api/types";
import type { AppState, OperationKey, RecordActions, StoreClient } from "./appStore";
import type { Connection } from "./connection";
import { toErrorInfo, type ErrorInfo } from "./errorInfo";

type Set = (partial: Partial<AppState> | ((state: AppState) => Partial<AppState>)) => void;
type Get = () => AppState & RecordActions;

function sameJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

export function createActions(
  client: StoreClient,
  set: Set,
  get: Get,
  connection: Connection,
): RecordActions {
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
          connection.reached();
          clearError("orchestrator");
        },
        (error, raw) => {
          setError("orchestrator", error);
          console.error("Failed to fetch orchestrator status:", raw);
          connection.failed(error);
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
  };
}
