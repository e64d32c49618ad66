import { RefreshCw, Settings } from "lucide-react";
import { PrefetchLink } from "../components/PrefetchLink";
import { Badge } from "../components/ui/Badge";
import { Hint } from "../components/ui/Hint";
import { loadSettingsPage } from "../routes";
import "./dashboardCommon.css";
import "./DashboardHeader.css";

export interface DashboardHeaderProps {
  running: boolean;
  refreshing: boolean;
  onRefresh: () => void;
}

export function DashboardHeader({ running, refreshing, onRefresh }: DashboardHeaderProps) {
  return (
    <header className="dashboard-header">
      <div>
        <div className="dashboard-header__title">
          <h1>Tovira</h1>
          <Badge
            variant="outline"
            className={running ? "dashboard-state dashboard-state--running" : "dashboard-state"}
          >
            {running ? "RUNNING" : "STOPPED"}
          </Badge>
        </div>
        <p className="dashboard-header__subtitle">Monitor and manage your services</p>
      </div>
      <div className="dashboard-header__actions">
        {/* A link rather than a button: it navigates, and its page's code is fetched on intent. */}
        <Hint content="Open Settings">
          <PrefetchLink to="/settings" loadPage={loadSettingsPage} className="dashboard-icon-button">
            <Settings size={18} aria-hidden="true" />
            <span className="visually-hidden">Settings</span>
          </PrefetchLink>
        </Hint>
        <Hint content="Refresh all data">
          <button
            type="button"
            className="dashboard-icon-button"
            aria-label="Refresh all data"
            disabled={refreshing}
            onClick={onRefresh}
          >
            <RefreshCw size={18} aria-hidden="true" className={refreshing ? "dashboard-spin" : undefined} />
          </button>
        </Hint>
      </div>
    </header>
  );
}
