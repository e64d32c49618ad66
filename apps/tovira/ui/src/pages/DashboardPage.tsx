import { useCallback, useId, useMemo, useState } from "react";
import { AlertCircle, Loader2 } from "lucide-react";
import { toast } from "sonner";
import { useShallow } from "zustand/react/shallow";
import { DrovelServiceCard } from "../components/DrovelServiceCard";
import { ServiceCard } from "../components/ServiceCard";
import { DROVEL_SERVICE } from "../drovel/overrides";
import { useAppStore } from "../store/appStore";
import { DashboardEmptyState } from "./DashboardEmptyState";
import { DashboardHeader } from "./DashboardHeader";
import { DashboardSummary } from "./DashboardSummary";
import { serviceName, summarize, visibleServices, type ServiceFilter } from "./dashboardModel";
import { ManifestSheet } from "./ManifestSheet";
import { OverridesSheet } from "./OverridesSheet";
import { ServiceFilterBar } from "./ServiceFilterBar";
import { ServiceLogsSheet } from "./ServiceLogsSheet";
import { StartOrchestratorDialog } from "./StartOrchestratorDialog";
import { useServiceLogs } from "./useServiceLogs";
import "./dashboardCommon.css";
import "./DashboardPage.css";

type JsonSheetKind = "manifest" | "overrides";

// The fetches of "Refresh all data", by their operation key in the store.
const REFRESHED = ["services", "orchestrator", "manifest"] as const;

// The services at a glance: the orchestrator's state and figures, one card per service with
// its actions, and the raw records and logs behind them.
export function DashboardPage() {
  const s = useAppStore(
    useShallow((state) => ({
      services: state.services,
      status: state.orchestratorStatus,
      manifest: state.manifest,
      overrides: state.serviceOverrides,
      servicesLoading: state.isLoading.services === true,
      manifestLoading: state.isLoading.manifest === true,
      starting: state.isLoading.orchestratorStart === true,
      orchestratorError: state.errors.orchestrator?.message ?? null,
      startService: state.startService,
      stopService: state.stopService,
      restartService: state.restartService,
      fetchServiceLogs: state.fetchServiceLogs,
    })),
  );

  const alertTextId = useId();
  const [search, setSearch] = useState("");
  const [filter, setFilter] = useState<ServiceFilter>("all");
  const [jsonSheet, setJsonSheet] = useState<JsonSheetKind | null>(null);
  const [confirmStart, setConfirmStart] = useState(false);
  const [refreshing, setRefreshing] = useState(false);
  const logs = useServiceLogs(s.fetchServiceLogs);

  const shown = useMemo(() => visibleServices(s.services, search, filter), [s.services, search, filter]);
  const summary = useMemo(() => summarize(s.services), [s.services]);
  const running = s.status?.status === "running";
  const lanIp = s.status?.host.lan_ip || null;

  const { restartService } = s;
  const restart = useCallback(
    async (name: string) => {
      try {
        await restartService(name);
      } catch (error) {
        console.error(`Failed to restart ${name}:`, error);
      }
    },
    [restartService],
  );
  const { view: viewLogs } = logs;
  const openLogs = useCallback((name: string) => void viewLogs(name), [viewLogs]);

  // The fetches record their failures in the store instead of throwing, so the store is asked
  // afterwards whether they all went through: a failed refresh is not reported as a success.
  const refreshAll = async () => {
    setRefreshing(true);
    try {
      const store = useAppStore.getState();
      await Promise.all([store.fetchServices(), store.fetchOrchestratorStatus(), store.fetchManifest()]);
      const { errors } = useAppStore.getState();
      const failure = REFRESHED.map((key) => errors[key]).find((error) => error);
      if (failure) toast.error("Failed to refresh data", { description: failure.message });
      else toast.success("Data refreshed successfully");
    } finally {
      setRefreshing(false);
    }
  };

  // The store writes the console line of a failed start; the page adds the notification.
  const startOrchestrator = async () => {
    try {
      await useAppStore.getState().startOrchestrator();
      toast.success("Orchestrator started successfully");
    } catch {
      toast.error("Failed to start orchestrator");
    }
  };

  if (shown.length === 0 && s.servicesLoading) {
    return (
      <div className="dashboard-loading" role="status">
        <Loader2 size={32} aria-hidden="true" className="dashboard-spin" />
        <p>Loading dashboard...</p>
      </div>
    );
  }

  return (
    <div className="dashboard">
      <DashboardHeader running={running} refreshing={refreshing} onRefresh={() => void refreshAll()} />

      {s.status && running && (
        <DashboardSummary
          status={s.status}
          summary={summary}
          manifest={s.manifest}
          manifestLoading={s.manifestLoading}
          overrides={s.overrides}
          onOpenManifest={() => setJsonSheet("manifest")}
          onOpenOverrides={() => setJsonSheet("overrides")}
        />
      )}

      {s.orchestratorError && (
        // Named by its text: WebKit's accessibility tree gives an alert no text of its own.
        <div className="dashboard-alert" role="alert" aria-labelledby={alertTextId}>
          <AlertCircle size={16} aria-hidden="true" />
          <span id={alertTextId}>{s.orchestratorError}</span>
        </div>
      )}

      {s.services.length > 0 && (
        <ServiceFilterBar
          search={search}
          onSearchChange={setSearch}
          filter={filter}
          onFilterChange={setFilter}
        />
      )}

      {shown.length > 0 ? (
        <div className="dashboard-grid">
          {shown.map((service) => {
            // The sync service has a card of its own, built on the common one.
            const Card = serviceName(service) === DROVEL_SERVICE ? DrovelServiceCard : ServiceCard;
            return (
              <Card
                key={serviceName(service)}
                service={service}
                lanIp={lanIp}
                onStart={s.startService}
                onStop={s.stopService}
                onRestart={restart}
                onViewLogs={openLogs}
              />
            );
          })}
        </div>
      ) : (
        <DashboardEmptyState
          running={running}
          search={search}
          filter={filter}
          onClearSearch={() => setSearch("")}
          onShowAll={() => setFilter("all")}
          starting={s.starting}
          onStartOrchestrator={() => setConfirmStart(true)}
        />
      )}

      <StartOrchestratorDialog
        open={confirmStart}
        onOpenChange={setConfirmStart}
        onConfirm={() => void startOrchestrator()}
      />
      <ManifestSheet
        open={jsonSheet === "manifest"}
        onOpenChange={(open) => setJsonSheet(open ? "manifest" : null)}
        manifest={s.manifest}
        loading={s.manifestLoading}
      />
      <OverridesSheet
        open={jsonSheet === "overrides"}
        onOpenChange={(open) => setJsonSheet(open ? "overrides" : null)}
        overrides={s.overrides}
      />
      <ServiceLogsSheet logs={logs} />
    </div>
  );
}
