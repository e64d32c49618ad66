import { useState, type FormEvent, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { toast } from "sonner";
import { useShallow } from "zustand/react/shallow";
import {
  AlertTriangle,
  ArrowLeft,
  Database,
  FileText,
  HardDrive,
  Loader2,
  Play,
  RotateCcw,
  RotateCw,
  Settings,
  Square,
  Trash2,
  Upload,
} from "lucide-react";
import { Button } from "../components/ui/Button";
import { Card } from "../components/ui/Card";
import { ConfirmDialog } from "../components/ui/ConfirmDialog";
import { config } from "../config";
import { prefetchPage } from "../components/PrefetchLink";
import { loadDashboardPage } from "../routes";
import { useAppStore, type AppStore, type OperationKey } from "../store/appStore";
import { toErrorInfo } from "../store/errorInfo";
import "./pages.css";
import "./SettingsPage.css";

// The orchestrator controls and resets: each one store action with its own outcome texts.
type ControlKey = "start" | "stop" | "restart" | "resetCache" | "resetDatabase" | "resetData";

interface Control {
  run: (store: AppStore) => Promise<void>;
  busy: OperationKey;
  success: string;
  failure: string;
}

const CONTROLS: Record<ControlKey, Control> = {
  start: {
    run: (s) => s.startOrchestrator(),
    busy: "orchestratorStart",
    success: "Orchestrator started successfully",
    failure: "Failed to start orchestrator",
  },
  stop: {
    run: (s) => s.stopOrchestrator(),
    busy: "orchestratorStop",
    success: "Orchestrator stopped successfully",
    failure: "Failed to stop orchestrator",
  },
  restart: {
    run: (s) => s.restartOrchestrator(),
    busy: "orchestratorRestart",
    success: "Orchestrator restarted successfully",
    failure: "Failed to restart orchestrator",
  },
  resetDatabase: {
    run: (s) => s.resetDatabase(),
    busy: "resetDatabase",
    success: "Database reset successfully",
    failure: "Failed to reset database",
  },
  resetCache: {
    run: (s) => s.resetCache(),
    busy: "resetCache",
    success: "Cache reset successfully",
    failure: "Failed to reset cache",
  },
  resetData: {
    run: (s) => s.resetData(),
    busy: "resetData",
    success: "All data reset successfully",
    failure: "Failed to reset data",
  },
};

type DialogKey = ControlKey | "update";

// "https://host/a/b/tovira.json" -> "https://host/a/b/..."
function folderOf(url: string): string {
  return `${url.slice(0, url.lastIndexOf("/") + 1)}...`;
}

function failureDescription(error: unknown): string {
  return toErrorInfo(error).message;
}

export interface SettingsPageProps {
  // The store the page reads and drives; tests give one made with a fake client.
  store?: typeof useAppStore;
}

export function SettingsPage({ store = useAppStore }: SettingsPageProps) {
  const s = store(
    useShallow((state) => ({
      manifestVersion: state.manifest?.version ?? null,
      manifestSource: state.manifest?.source ?? null,
      manifestLoading: state.isLoading.manifest === true,
      running: state.orchestratorStatus?.status === "running",
      servicesTotal: state.orchestratorStatus?.reconciler?.services_total ?? 0,
      servicesRunning: state.orchestratorStatus?.reconciler?.services_running ?? 0,
      busy: state.isLoading,
    })),
  );
  const [url, setUrl] = useState<string>(config.defaultManifestUrl);
  const [dialog, setDialog] = useState<DialogKey | null>(null);
  const [updating, setUpdating] = useState(false);

  const trimmed = url.trim();
  const hasManifest = s.manifestVersion !== null;
  const isCurrentSource = s.manifestSource !== null && trimmed === s.manifestSource;
  const canUpdate = trimmed !== "" && !updating && !s.running && !isCurrentSource;

  const dialogProps = (key: DialogKey) => ({
    open: dialog === key,
    onOpenChange: (open: boolean) => setDialog(open ? key : null),
  });

  const updateManifest = async () => {
    if (trimmed === "") {
      toast.error("Please enter a manifest URL");
      return;
    }
    // Whether to restart is decided by the state the user saw when confirming.
    const restart = s.running;
    setDialog(null);
    setUpdating(true);
    try {
      const actions = store.getState();
      await actions.setManifestFromUrl(trimmed);
      toast.success("Manifest updated successfully");
      if (restart) {
        toast.info("Restarting orchestrator...");
        await actions.stopOrchestrator();
        await actions.startOrchestrator();
        toast.success("Orchestrator restarted");
      }
    } catch (error) {
      console.error("Failed to update manifest:", error);
      toast.error("Failed to update manifest", { description: failureDescription(error) });
    } finally {
      setUpdating(false);
    }
  };

  const runControl = async (key: ControlKey) => {
    const control = CONTROLS[key];
    try {
      await control.run(store.getState());
      toast.success(control.success);
    } catch (error) {
      console.error(`${control.failure}:`, error);
      toast.error(control.failure, { description: failureDescription(error) });
    }
  };

  const controlButton = (
    key: ControlKey,
    label: string,
    icon: ReactNode,
    variant: "default" | "outline" | "destructive",
    { disabled = false, className }: { disabled?: boolean; className?: string } = {},
  ) => {
    const busy = s.busy[CONTROLS[key].busy] === true;
    return (
      <Button
        variant={variant}
        className={className}
        disabled={disabled || busy}
        onClick={() => setDialog(key)}
      >
        {busy ? <Loader2 aria-hidden size={16} className="settings-spin" /> : icon}
        {label}
      </Button>
    );
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (canUpdate) setDialog("update");
  };

  return (
    <div className="page settings-page">
      <SettingsHeader />

      {s.manifestLoading ? (
        <div className="settings-loading" role="status" aria-label="Loading settings">
          <Loader2 aria-hidden size={32} className="settings-spin" />
        </div>
      ) : (
        <>
          <section className="settings-section" aria-labelledby="settings-manifest-title">
            <h2 id="settings-manifest-title" className="settings-section-title">
              <FileText aria-hidden size={18} /> Manifest Configuration
            </h2>
            <p className="settings-lead">
              Update the service manifest URL to change your application configuration
            </p>
            <Card>
              <form className="settings-manifest-form" onSubmit={submit} noValidate>
                <label htmlFor="settings-manifest-url" className="settings-label">
                  Manifest URL
                </label>
                <div className="settings-url-field">
                  <input
                    id="settings-manifest-url"
                    type="url"
                    className="settings-url-input"
                    value={url}
                    placeholder={folderOf(config.defaultManifestUrl)}
                    disabled={updating}
                    spellCheck={false}
                    autoComplete="off"
                    onChange={(event) => setUrl(event.target.value)}
                  />
                  {url !== config.defaultManifestUrl && (
                    <button
                      type="button"
                      className="settings-url-reset"
                      aria-label="Reset to default manifest URL"
                      title="Reset to default manifest URL"
                      disabled={updating}
                      onClick={() => setUrl(config.defaultManifestUrl)}
                    >
                      <RotateCcw aria-hidden size={14} />
                    </button>
                  )}
                </div>
                {hasManifest && (
                  <p className="settings-current">
                    Current version: <span className="settings-version">{s.manifestVersion}</span>
                  </p>
                )}
                <div className="settings-update">
                  <Button type="submit" disabled={!canUpdate}>
                    {updating ? (
                      <>
                        <Loader2 aria-hidden size={16} className="settings-spin" /> Updating...
                      </>
                    ) : (
                      <>
                        <Upload aria-hidden size={16} /> Update Manifest
                      </>
                    )}
                  </Button>
                  {s.running ? (
                    <p className="settings-note settings-note--amber">
                      Stop the orchestrator first to update the manifest
                    </p>
                  ) : isCurrentSource ? (
                    <p className="settings-note">This URL is already the current manifest source</p>
                  ) : null}
                </div>
              </form>
            </Card>
          </section>

          <section className="settings-section" aria-labelledby="settings-danger-title">
            <h2 id="settings-danger-title" className="settings-section-title settings-danger-title">
              <AlertTriangle aria-hidden size={18} /> Danger Zone
            </h2>
            <p className="settings-lead">Critical orchestrator controls - use with caution</p>
            <Card className="settings-danger-card">
              <div className="settings-block">
                <h3>Orchestrator Control</h3>
                <p className="settings-text">
                  {s.running
                    ? "Stop the orchestrator and all running services. This will terminate all active processes."
                    : "Start the orchestrator to begin managing services according to the current manifest."}
                </p>
                <div className="settings-actions">
                  {s.running ? (
                    <>
                      {controlButton(
                        "stop",
                        "Stop Orchestrator",
                        <Square aria-hidden size={16} />,
                        "destructive",
                      )}
                      {controlButton(
                        "restart",
                        "Restart Orchestrator",
                        <RotateCw aria-hidden size={16} />,
                        "outline",
                        {
                          className: "settings-amber-outline",
                        },
                      )}
                    </>
                  ) : (
                    controlButton("start", "Start Orchestrator", <Play aria-hidden size={16} />, "default")
                  )}
                </div>
              </div>
              <div className="settings-block">
                <h3>Reset Operations</h3>
                <p className="settings-text">
                  These operations require the orchestrator to be stopped and will permanently remove data.
                </p>
                <div className="settings-actions">
                  {controlButton(
                    "resetCache",
                    "Reset Cache",
                    <HardDrive aria-hidden size={16} />,
                    "outline",
                    {
                      disabled: s.running,
                      className: "settings-blue-outline",
                    },
                  )}
                  {controlButton(
                    "resetDatabase",
                    "Reset Database",
                    <Database aria-hidden size={16} />,
                    "outline",
                    {
                      disabled: s.running,
                      className: "settings-red-outline",
                    },
                  )}
                  {controlButton(
                    "resetData",
                    "Reset All Data",
                    <Trash2 aria-hidden size={16} />,
                    "destructive",
                    {
                      disabled: s.running,
                    },
                  )}
                </div>
                {s.running && (
                  <p className="settings-note settings-note--amber">
                    Stop the orchestrator to access reset operations
                  </p>
                )}
              </div>
            </Card>
          </section>
        </>
      )}

      <ConfirmDialog
        {...dialogProps("update")}
        title="Update Manifest?"
        description={
          <div className="settings-dialog-body">
            <p>This will update the service manifest to:</p>
            <code className="settings-code">{trimmed}</code>
            {s.running && (
              <p className="settings-callout settings-callout--amber">
                The orchestrator will be restarted automatically.
              </p>
            )}
            {hasManifest && (
              <p>
                Current version: <span className="settings-version">{s.manifestVersion}</span>
              </p>
            )}
          </div>
        }
        confirmLabel="Update Manifest"
        onConfirm={() => void updateManifest()}
      />
      <ConfirmDialog
        {...dialogProps("start")}
        title="Start Orchestrator?"
        description="This will start the orchestrator and begin managing all configured services. Services will be started according to the current manifest configuration."
        confirmLabel="Start Orchestrator"
        onConfirm={() => void runControl("start")}
      />
      <ConfirmDialog
        {...dialogProps("stop")}
        title="Stop Orchestrator?"
        description={
          <div className="settings-dialog-body">
            <p className="settings-callout settings-callout--red">
              Warning: This will stop the orchestrator and all running services.
            </p>
            <p>
              {`All ${s.servicesTotal} services (${s.servicesRunning} currently running) will be terminated. This action cannot be undone automatically.`}
            </p>
          </div>
        }
        confirmLabel="Stop Orchestrator"
        confirmVariant="destructive"
        onConfirm={() => void runControl("stop")}
      />
      <ConfirmDialog
        {...dialogProps("restart")}
        title="Restart Orchestrator?"
        description={
          <div className="settings-dialog-body">
            <p className="settings-callout settings-callout--amber">
              This will stop and restart the orchestrator along with all running services.
            </p>
            <p>
              All services will be restarted according to the current manifest. This may take a few moments.
            </p>
          </div>
        }
        confirmLabel="Restart Orchestrator"
        confirmVariant="amber"
        onConfirm={() => void runControl("restart")}
      />
      <ConfirmDialog
        {...dialogProps("resetDatabase")}
        title="Reset Database?"
        description={<Irreversible warning="Warning: This will reset the orchestrator database." />}
        confirmLabel="Reset Database"
        confirmVariant="destructive"
        onConfirm={() => void runControl("resetDatabase")}
      />
      <ConfirmDialog
        {...dialogProps("resetCache")}
        title="Reset Cache?"
        description={
          <div className="settings-dialog-body">
            <p className="settings-callout settings-callout--blue">This will reset the orchestrator cache.</p>
          </div>
        }
        confirmLabel="Reset Cache"
        confirmVariant="blue"
        onConfirm={() => void runControl("resetCache")}
      />
      <ConfirmDialog
        {...dialogProps("resetData")}
        title="Reset All Data?"
        description={<Irreversible warning="DANGER: This will reset all orchestrator data." />}
        confirmLabel="Reset All Data"
        confirmVariant="destructive"
        onConfirm={() => void runControl("resetData")}
      />
    </div>
  );
}

function Irreversible({ warning }: { warning: string }) {
  return (
    <div className="settings-dialog-body">
      <p className="settings-callout settings-callout--red">{warning}</p>
      <p>This action cannot be undone.</p>
    </div>
  );
}

function SettingsHeader() {
  const navigate = useNavigate();
  // The dashboard's code is fetched as soon as the user shows intent to go back.
  const prefetch = () => prefetchPage(loadDashboardPage);
  return (
    <header className="settings-header">
      <Button
        variant="outline"
        size="sm"
        className="settings-back"
        aria-label="Back to Dashboard"
        title="Back to Dashboard"
        onClick={() => void navigate("/")}
        onMouseEnter={prefetch}
        onFocus={prefetch}
      >
        <ArrowLeft aria-hidden size={18} />
      </Button>
      <Settings aria-hidden size={26} className="settings-header-icon" />
      <div>
        <h1>Settings</h1>
        <p className="settings-lead">Configure your Tovira application</p>
      </div>
    </header>
  );
}
