import type { ReactNode } from "react";
import {
  Activity,
  AlertTriangle,
  Clock,
  FileJson,
  HeartPulse,
  Network,
  RotateCcw,
  SlidersHorizontal,
} from "lucide-react";
import type { Manifest, OrchestratorStatus, ServiceOverrides } from "../api/types";
import { CountdownBadge } from "../components/CountdownBadge";
import { Hint } from "../components/ui/Hint";
import { formatUptime } from "../lib/format";
import { useNow } from "../lib/useNow";
import { counted, manifestHost, type ServiceSummary } from "./dashboardModel";
import "./DashboardSummary.css";

export interface DashboardSummaryProps {
  status: OrchestratorStatus;
  summary: ServiceSummary;
  manifest: Manifest | null;
  manifestLoading: boolean;
  overrides: ServiceOverrides | null;
  onOpenManifest: () => void;
  onOpenOverrides: () => void;
}

function localDateTime(time: string | null | undefined): string | null {
  if (!time) return null;
  const date = new Date(time);
  return Number.isNaN(date.getTime()) ? null : date.toLocaleString();
}

function localTime(time: string | null): string | null {
  if (!time) return null;
  const date = new Date(time);
  return Number.isNaN(date.getTime()) ? null : date.toLocaleTimeString();
}

// One item of the bar. Items that hold a button get their hint through the button's focus;
// the others take the focus themselves so that a keyboard reaches their hint too.
function Item({
  hint,
  focusable = true,
  className,
  children,
}: {
  hint: ReactNode;
  focusable?: boolean;
  className?: string;
  children: ReactNode;
}) {
  return (
    <Hint content={hint}>
      <span
        className={["summary-item", className].filter(Boolean).join(" ")}
        tabIndex={focusable ? 0 : undefined}
      >
        {children}
      </span>
    </Hint>
  );
}

function IconButton({
  label,
  disabled,
  onClick,
  children,
}: {
  label: string;
  disabled?: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      className="summary-icon-button"
      aria-label={label}
      disabled={disabled}
      onClick={onClick}
    >
      {children}
    </button>
  );
}

export function DashboardSummary({
  status,
  summary,
  manifest,
  manifestLoading,
  overrides,
  onOpenManifest,
  onOpenOverrides,
}: DashboardSummaryProps) {
  const uptime = formatUptime(status.started_at, useNow());
  const { reconciler, host } = status;
  const version = reconciler.manifest_version;
  const sourceHost = manifestHost(manifest?.source);
  const overridden = overrides ? Object.keys(overrides) : [];
  const nextRestartAt = localTime(summary.nextRestart);

  return (
    <div className="dashboard-summary" role="group" aria-label="Summary">
      <Item hint={`Uptime: Started ${localDateTime(status.started_at) ?? "Unknown"}`}>
        <Clock size={14} aria-hidden="true" />
        {uptime}
      </Item>

      <Item hint={`${reconciler.services_running} of ${reconciler.services_total} services running`}>
        <Activity size={14} aria-hidden="true" className="summary-icon--green" />
        {reconciler.services_running}/{reconciler.services_total} running
      </Item>

      {reconciler.services_failed > 0 && (
        <Item
          className="summary-item--failed"
          hint={`${counted(reconciler.services_failed, "service")} failed - check logs`}
        >
          <AlertTriangle size={14} aria-hidden="true" />
          {reconciler.services_failed} failed
        </Item>
      )}

      {summary.healthy > 0 && (
        <Item
          className="summary-item--healthy"
          hint={
            <div className="summary-hint">
              <div>{counted(summary.healthy, "service")} reporting healthy</div>
              {summary.nextHealthCheck && (
                <div className="summary-hint__row">
                  Next health check: <CountdownBadge target={summary.nextHealthCheck} />
                </div>
              )}
            </div>
          }
        >
          <HeartPulse size={14} aria-hidden="true" />
          {summary.healthy} healthy
        </Item>
      )}

      {summary.pendingRestarts > 0 && (
        <Item
          className="summary-item--restarts"
          hint={
            `${counted(summary.pendingRestarts, "service")} scheduled for restart` +
            (nextRestartAt ? ` - next at ${nextRestartAt}` : "")
          }
        >
          <RotateCcw size={14} aria-hidden="true" />
          {counted(summary.pendingRestarts, "restart")} pending
          <CountdownBadge target={summary.nextRestart} variant="destructive" />
        </Item>
      )}

      {version && (
        <Item
          focusable={false}
          hint={`Manifest v${version}${sourceHost ? ` from ${sourceHost}` : ""} - Click icon to view JSON`}
        >
          <span>
            v{version}
            {sourceHost && <span className="summary-muted"> ({sourceHost})</span>}
          </span>
          <IconButton label="View manifest JSON" disabled={manifestLoading} onClick={onOpenManifest}>
            <FileJson size={14} aria-hidden="true" />
          </IconButton>
        </Item>
      )}

      {overridden.length > 0 && (
        <Item
          focusable={false}
          hint={`Service overrides for ${overridden.join(", ")} - Click icon to view JSON`}
        >
          <span>Overrides ({overridden.length})</span>
          <IconButton label="View overrides JSON" onClick={onOpenOverrides}>
            <SlidersHorizontal size={14} aria-hidden="true" />
          </IconButton>
        </Item>
      )}

      {host.lan_ip && (
        <Item
          hint={
            <div className="summary-hint">
              <div>LAN IP: {host.lan_ip}</div>
              {host.platform && <div>Platform: {host.platform}</div>}
              {host.arch && <div>Arch: {host.arch}</div>}
            </div>
          }
        >
          <Network size={14} aria-hidden="true" />
          <span className="summary-mono">{host.lan_ip}</span>
        </Item>
      )}
    </div>
  );
}
