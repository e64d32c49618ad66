// The interface's one state store: every record the views show that comes from the REST API,
// every operation they trigger, and the state of the connection. Views read it and call its
// actions; none of them talks to the API client. Its parts: the connection's state machine
// (connection.ts), the 2-second poll of the status and the services (here, on poll.ts), the
// fetches and actions (actions.ts) and drovel's status poll (drovelPoll.ts). Timers live in
// those parts, never in the state.
import { create, type StoreApi, type UseBoundStore } from "zustand";
import { apiClient, type ApiClient } from "../api/client";
import type { LogEntry, Manifest, OrchestratorStatus, ServiceInstance, ServiceOverrides } from "../api/types";
import { createActions } from "./actions";
import { createConnection, initialConnection, type ConnectionFields } from "./connection";
import { createDrovelPoll, initialDrovel, type DrovelActions, type DrovelFields } from "./drovelPoll";
import type { ErrorInfo } from "./errorInfo";
import { createPoll } from "./poll";

export type { ConnectionState } from "./connection";
export { DROVEL_POLL_INTERVAL_MS } from "./drovelPoll";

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

export interface AppState extends ConnectionFields, DrovelFields {
  services: ServiceInstance[];
  orchestratorStatus: OrchestratorStatus | null;
  manifest: Manifest | null;
  manifestVersions: Manifest[];
  serviceOverrides: ServiceOverrides | null;
  isLoading: Partial<Record<OperationKey, boolean>>;
  errors: Partial<Record<OperationKey, ErrorInfo | null>>;
}

// The fetches of the records and the actions that change something (actions.ts).
export interface RecordActions {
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
}

export interface AppActions extends RecordActions, DrovelActions {
  // Loads everything, then starts the 2 s poll; a second call while one runs joins it.
  initialize: () => Promise<void>;
  // Stops every poll and the countdown, and forgets the connection's state.
  cleanup: () => void;
  resetConnectionState: () => void;
  retryConnection: () => void;
  // Whether the 2 s poll runs (initialised and not cleaned up).
  polling: () => boolean;
}

export type AppStore = AppState & AppActions;

export const initialState: AppState = {
  services: [],
  orchestratorStatus: null,
  manifest: null,
  manifestVersions: [],
  serviceOverrides: null,
  ...initialDrovel,
  ...initialConnection,
  isLoading: {},
  errors: {},
};

export function createAppStore(client: StoreClient): UseBoundStore<StoreApi<AppStore>> {
  return create<AppStore>()((set, get) => {
    // The first initialisation is in flight: a second call (the reconnection countdown) must
    // not start a second poll beside the first one's.
    let initializing: Promise<void> | null = null;

    const connection = createConnection(set, get, () => void get().initialize());
    const poll = createPoll(POLL_INTERVAL_MS, () => {
      void get().fetchOrchestratorStatus(false);
      void get().fetchServices(false);
      // A manifest stored by another road (the settings, a client of the API) would otherwise
      // never be seen, and the page would wait on its set-up screen for ever.
      if (get().manifest === null && get().connectionState === "connected") {
        void get().fetchManifest(false);
      }
    });
    const drovel = createDrovelPoll(set, () => get().services);

    return {
      ...initialState,
      ...createActions(client, set, get, connection),
      ...drovel,

      initialize() {
        if (poll.running()) {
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
          poll.start();
        })().finally(() => {
          initializing = null;
        });
        return initializing;
      },

      cleanup() {
        poll.stop();
        drovel.stopDrovelPolling();
        connection.reset();
      },

      resetConnectionState: connection.reset,
      retryConnection: connection.retry,
      polling: poll.running,
    };
  });
}

export const useAppStore = createAppStore(apiClient);
