import { useState, type ReactNode } from "react";
import { ChevronDown, ChevronUp } from "lucide-react";
import type { HealthInfo, ServiceInstance, ServiceState } from "../api/types";
import { useUptime } from "../lib/useUptime";
import { Badge } from "./ui/Badge";
import { Card } from "./ui/Card";
import { ConfirmDialog } from "./ui/ConfirmDialog";
import { Hint } from "./ui/Hint";
import { CountdownBadge } from "./CountdownBadge";
import { ServiceActionsMenu, type CustomAction, type ServiceAction } from "./ServiceActionsMenu";
import { ServiceJsonSheet } from "./ServiceJsonSheet";
import { ServiceOpenDialog } from "./ServiceOpenDialog";
import "./ServiceCard.css";

export type { CustomAction };

export interface ExtraInfoItem {
  icon?: ReactNode;
  label: string;
  value: ReactNode;
  tooltip?: { title: string; rows: { label: string; value: string }[] };
}

export interface ServiceCardProps {
  service: ServiceInstance;
  lanIp: string | null | undefined;
  onStart: (name: string) => Promise<void>;
  onStop: (name: string) => Promise<void>;
  onRestart: (name: string) => Promise<void>;
  onViewLogs: (name: string) => void;
  customActions?: CustomAction[];
  extraInfo?: ExtraInfoItem[];
}

const CONFIRMATIONS: Record<
  ServiceAction,
  { title: string; description: string; confirm: string; variant: "default" | "destructive" }
> = {
  start: {
    title: "Start {label}?",
    description:
      "Are you sure you want to start the {label} service? This will initialize the service and make it available.",
    confirm: "Start Service",
    variant: "default",
  },
  stop: {
    title: "Stop {label}?",
    description:
      "Are you sure you want to stop the {label} service? This will terminate the running process and make the service unavailable.",
    confirm: "Stop Service",
    variant: "destructive",
  },
  restart: {
    title: "Restart {label}?",
    description:
      "Are you sure you want to restart the {label} service? This will stop and then start the service, causing a brief interruption.",
    confirm: "Restart Service",
    variant: "destructive",
  },
};

const STATE_TONES: Partial<Record<ServiceState, string>> = {
  Running: "green",
  Stopped: "grey",
  Failed: "red",
  Starting: "blue",
  Stopping: "yellow",
};

function healthText(health: HealthInfo): { text: string; tone: string } {
  switch (health.status) {
    case "healthy":
      return { text: "Healthy", tone: "green" };
    case "unhealthy":
      return { text: `Unhealthy: ${health.status_reason}`, tone: "red" };
    default:
      return { text: "Unknown", tone: "grey" };
  }
}

function InfoItem({ label, icon, children }: { label: string; icon?: ReactNode; children: ReactNode }) {
  return (
    <span className="service-card__item">
      {icon && (
        <span className="service-card__item-icon" aria-hidden="true">
          {icon}
        </span>
      )}
      <span className="service-card__item-label">{label}:</span>{" "}
      <span className="service-card__item-value">{children}</span>
    </span>
  );
}

// A hint needs a trigger that can take the keyboard focus, so that it is not for mice only.
function Hinted({ content, children }: { content: ReactNode; children: ReactNode }) {
  return (
    <Hint content={content}>
      <span className="service-card__hinted" tabIndex={0}>
        {children}
      </span>
    </Hint>
  );
}

function ExtraInfo({ item }: { item: ExtraInfoItem }) {
  const shown = (
    <InfoItem label={item.label} icon={item.icon}>
      {item.value}
    </InfoItem>
  );
  if (!item.tooltip) return shown;
  const { title, rows } = item.tooltip;
  return (
    <Hinted
      content={
        <div>
          <div className="service-card__hint-title">{title}</div>
          {rows.map((row) => (
            <div key={row.label}>
              {row.label}: {row.value}
            </div>
          ))}
        </div>
      }
    >
      {shown}
    </Hinted>
  );
}

// One service of the orchestrator with its figures and actions. The card holds no data of its
// own: the record and the callbacks that act on it come from the dashboard.
export function ServiceCard({
  service,
  lanIp,
  onStart,
  onStop,
  onRestart,
  onViewLogs,
  customActions = [],
  extraInfo = [],
}: ServiceCardProps) {
  const [busy, setBusy] = useState(false);
  const [pending, setPending] = useState<ServiceAction | null>(null);
  const [jsonOpen, setJsonOpen] = useState(false);
  const [openDialog, setOpenDialog] = useState(false);
  const [expanded, setExpanded] = useState(false);

  // The API always names its services; only a manifest's own entries may leave the name out.
  const name = service.name ?? "";
  const { label, status } = service;
  const { state, health, restart } = status;
  const uptime = useUptime(state === "Running" ? status.started_at : null);
  const port = service.port ?? null;
  const openable = service.type === "static" && port !== null && !!lanIp;

  const nextEligible = restart.next_eligible ?? null;
  const restartPending = state === "Failed" && nextEligible !== null;
  const checkFailures = health.consecutive_failures > 0 && !health.next_check;
  const errorMessage = status.error_message || null;
  const hasDetails = restartPending || checkFailures || errorMessage !== null;

  async function run(action: ServiceAction) {
    const callback = { start: onStart, stop: onStop, restart: onRestart }[action];
    setBusy(true);
    try {
      await callback(name);
    } catch (error) {
      console.error("Failed to perform action:", error);
    } finally {
      setBusy(false);
    }
  }

  const healthShown = healthText(health);
  const healthItem = (
    <InfoItem label="Health">
      <span className={`service-card__tone--${healthShown.tone}`}>{healthShown.text}</span>
    </InfoItem>
  );
  const confirmation = pending && CONFIRMATIONS[pending];
  const withLabel = (text: string) => text.replaceAll("{label}", label);
  // The attempts bound the restarts only under the limited mode (Kelvane's default); under
  // "always" or "never" a "4/3" would show a limit that does not apply.
  const limited = (service.restart?.mode ?? "limited") === "limited";
  const attempts = limited ? service.restart?.attempts : undefined;

  return (
    <Card className="service-card" data-service={name}>
      <div className="service-card__header">
        <div className="service-card__heading">
          <h3 className="service-card__title">
            {openable ? (
              <Hint content={`Click to access ${label}`}>
                <button type="button" className="service-card__link" onClick={() => setOpenDialog(true)}>
                  {label}
                </button>
              </Hint>
            ) : (
              label
            )}
          </h3>
          <p className="service-card__subtitle">
            {name}
            {service.description && ` • ${service.description}`}
          </p>
        </div>
        <div className="service-card__controls">
          <Badge className={`service-card__state service-card__state--${STATE_TONES[state] ?? "grey"}`}>
            {state.toUpperCase()}
          </Badge>
          <ServiceActionsMenu
            state={state}
            busy={busy}
            customActions={customActions}
            onAction={setPending}
            onViewLogs={() => onViewLogs(name)}
            onViewJson={() => setJsonOpen(true)}
          />
        </div>
      </div>

      <div className="service-card__info">
        {port !== null && <InfoItem label="Port">{port}</InfoItem>}
        {health.next_check ? (
          <Hinted
            content={
              <span className="service-card__hint-row">
                Next health check: <CountdownBadge target={health.next_check} />
              </span>
            }
          >
            {healthItem}
          </Hinted>
        ) : (
          healthItem
        )}
        {uptime && <InfoItem label="Up">{uptime}</InfoItem>}
        {status.pid != null && <InfoItem label="PID">{status.pid}</InfoItem>}
        {extraInfo.map((item) => (
          <ExtraInfo key={item.label} item={item} />
        ))}
        {restart.count > 0 && (
          <InfoItem label="Restarts">
            {attempts === undefined ? restart.count : `${restart.count}/${attempts}`}
          </InfoItem>
        )}
      </div>

      {expanded && hasDetails && (
        <div className="service-card__details">
          {nextEligible && (
            <div className="service-card__hint-row">
              Restart scheduled in <CountdownBadge target={nextEligible} variant="destructive" />
            </div>
          )}
          {restartPending && (
            <div className="service-card__box service-card__box--yellow">
              <strong>Service failed:</strong> Automatic restart will be attempted
            </div>
          )}
          {checkFailures && (
            <div className="service-card__box service-card__box--yellow">
              Health check failures: {health.consecutive_failures}
            </div>
          )}
          {errorMessage && (
            <div className="service-card__box service-card__box--red service-card__error">
              <strong>Error: </strong>
              {errorMessage}
            </div>
          )}
        </div>
      )}
      {hasDetails && (
        <button
          type="button"
          className="service-card__toggle"
          aria-expanded={expanded}
          onClick={() => setExpanded((was) => !was)}
        >
          {expanded ? (
            <ChevronUp size={14} aria-hidden="true" />
          ) : (
            <ChevronDown size={14} aria-hidden="true" />
          )}
          {expanded ? "Show Less" : "Show More"}
        </button>
      )}

      <ConfirmDialog
        open={confirmation !== null}
        onOpenChange={(open) => {
          if (!open) setPending(null);
        }}
        title={confirmation ? withLabel(confirmation.title) : ""}
        description={confirmation ? withLabel(confirmation.description) : ""}
        confirmLabel={confirmation?.confirm ?? ""}
        confirmVariant={confirmation?.variant}
        onConfirm={() => {
          if (pending) void run(pending);
        }}
      />
      {openable && (
        <ServiceOpenDialog
          open={openDialog}
          onOpenChange={setOpenDialog}
          label={label}
          lanIp={lanIp}
          port={port}
        />
      )}
      <ServiceJsonSheet open={jsonOpen} onOpenChange={setJsonOpen} service={service} />
    </Card>
  );
}
