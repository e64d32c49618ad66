import { useEffect, useState, type ComponentProps, type ReactNode } from "react";
import {
  CircleCheck,
  CircleHelp,
  CircleX,
  KeyRound,
  RefreshCw,
  Settings2,
  TriangleAlert,
} from "lucide-react";
import { useShallow } from "zustand/react/shallow";
import { formatRelativeTime, formatSyncUptime } from "../drovel/format";
import { gradeDrovelStatus, type DrovelGradeIcon } from "../drovel/grade";
import { DROVEL_SERVICE, isDrovelConfigured } from "../drovel/overrides";
import type { DrovelStatus } from "../drovel/types";
import { useAppStore } from "../store/appStore";
import { DrovelSetupDialog } from "./DrovelSetupDialog";
import { ServiceCard, type ExtraInfoItem } from "./ServiceCard";
import { Badge } from "./ui/Badge";
import { Button } from "./ui/Button";
import { Card } from "./ui/Card";
import { ConfirmDialog } from "./ui/ConfirmDialog";
import "./DrovelServiceCard.css";

export type DrovelServiceCardProps = ComponentProps<typeof ServiceCard>;

const GRADE_ICONS: Record<DrovelGradeIcon, ReactNode> = {
  question: <CircleHelp size={14} aria-hidden />,
  error: <CircleX size={14} aria-hidden />,
  warning: <TriangleAlert size={14} aria-hidden />,
  check: <CircleCheck size={14} aria-hidden />,
};

type Rows = { label: string; value: string }[];

function configInfo(env: Record<string, string> | undefined): ExtraInfoItem {
  const rows: Rows = [];
  const add = (label: string, value: string | undefined) => {
    if (value !== undefined && value !== null && value !== "") rows.push({ label, value });
  };
  add("Organization", env?.SYNC_ORGANIZATION);
  add("Instance ID", env?.SYNC_INSTANCE_ID);
  add("Sync Server", env?.SYNC_REMOTE_URI);
  return {
    icon: <Settings2 size={14} aria-hidden />,
    label: "Config",
    value: "✓ Configured",
    tooltip: rows.length > 0 ? { title: "Sync Configuration", rows } : undefined,
  };
}

function statusRows(status: DrovelStatus): Rows {
  const { connection, downstream, upstream, workers } = status;
  return [
    { label: "Connection", value: String(connection?.state ?? "unknown") },
    { label: "Uptime", value: formatSyncUptime(connection?.uptime) },
    { label: "Reconnects", value: String(connection?.reconnectAttempts ?? 0) },
    { label: "Mode", value: String(downstream?.mode ?? "unknown") },
    { label: "Last Sync", value: formatRelativeTime(downstream?.lastSyncTime) },
    { label: "Downloads Pending", value: String(downstream?.pendingLogs ?? 0) },
    { label: "Uploads Pending", value: String(upstream?.queueSize ?? 0) },
    { label: "Last Push", value: formatRelativeTime(upstream?.lastPushTime) },
    { label: "Pull Worker", value: String(workers?.pull?.status ?? "inactive") },
    { label: "Push Worker", value: String(workers?.push?.status ?? "inactive") },
  ];
}

function syncInfo(status: DrovelStatus | null, error: string | null, running: boolean): ExtraInfoItem {
  const grade = gradeDrovelStatus(status);
  // A stopped drovel is not polled: what is shown is the last document it sent.
  const text = !running && status ? `${grade.text} (Last)` : grade.text;
  const tooltip = error
    ? { title: "Sync Status Error", rows: [{ label: "Error", value: error }] }
    : status
      ? { title: "Sync Status Details", rows: statusRows(status) }
      : undefined;
  return {
    icon: <span className={`drovel-grade drovel-grade--${grade.level}`}>{GRADE_ICONS[grade.icon]}</span>,
    label: "Sync",
    value: <span className={`drovel-grade drovel-grade--${grade.level}`}>{text}</span>,
    tooltip,
  };
}

// drovel's card on the dashboard: an invitation to set sync up while drovel has no sync key,
// else the service card with the sync grade from drovel's own status endpoint.
export function DrovelServiceCard(props: DrovelServiceCardProps) {
  const { service } = props;
  const { overrides, drovelStatus, drovelStatusError } = useAppStore(
    useShallow((s) => ({
      overrides: s.serviceOverrides,
      drovelStatus: s.drovelStatus,
      drovelStatusError: s.drovelStatusError,
    })),
  );
  const [setupOpen, setSetupOpen] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const configured = isDrovelConfigured(overrides);
  const state = service.status.state;
  const running = state === "Running";

  useEffect(() => {
    const { startDrovelPolling, stopDrovelPolling } = useAppStore.getState();
    if (running && configured) startDrovelPolling();
    else stopDrovelPolling();
    return stopDrovelPolling;
  }, [running, configured]);

  // The new state arrives through the store's own refetches after the write and the restart.
  const dialog = <DrovelSetupDialog open={setupOpen} onOpenChange={setSetupOpen} onSuccess={() => {}} />;

  if (!configured) {
    return (
      <Card className="drovel-card drovel-card--unconfigured" data-service={service.name}>
        <div className="drovel-card-header">
          <div>
            <h3 className="drovel-card-title">{service.label}</h3>
            <p className="drovel-card-subtitle">{service.name} • Configuration required</p>
          </div>
          <Badge variant="outline" className="drovel-card-badge">
            Not Configured
          </Badge>
        </div>
        <div className="drovel-card-body">
          <p>Configure sync key to enable this service</p>
          <Button size="lg" onClick={() => setSetupOpen(true)}>
            <KeyRound size={16} aria-hidden /> Configure Sync Service
          </Button>
        </div>
        <div className="drovel-card-footer">
          {service.port !== undefined && service.port !== null && <span>Port: {service.port}</span>}
          <span>
            Status: <Badge variant="secondary">{state}</Badge>
          </span>
        </div>
        {dialog}
      </Card>
    );
  }

  const env = overrides?.[DROVEL_SERVICE]?.env;
  return (
    <>
      <ServiceCard
        {...props}
        customActions={[
          ...(props.customActions ?? []),
          {
            label: "Reconfigure",
            icon: <RefreshCw size={14} aria-hidden />,
            onClick: () => setConfirmOpen(true),
          },
        ]}
        extraInfo={[
          ...(props.extraInfo ?? []),
          configInfo(env),
          syncInfo(drovelStatus, drovelStatusError, running),
        ]}
      />
      <ConfirmDialog
        open={confirmOpen}
        onOpenChange={setConfirmOpen}
        title="Confirm Reconfiguration"
        description="This will reset your existing sync configuration. All current sync settings including your sync key, organization, and instance ID will be replaced. This action cannot be undone."
        confirmLabel="Continue"
        confirmVariant="destructive"
        onConfirm={() => setSetupOpen(true)}
      />
      {dialog}
    </>
  );
}
