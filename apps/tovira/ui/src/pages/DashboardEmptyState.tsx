import { Loader2, Play, SearchX } from "lucide-react";
import { Button } from "../components/ui/Button";
import type { ServiceFilter } from "./dashboardModel";
import "./dashboardCommon.css";
import "./DashboardEmptyState.css";

export interface DashboardEmptyStateProps {
  running: boolean;
  search: string;
  filter: ServiceFilter;
  onClearSearch: () => void;
  onShowAll: () => void;
  starting: boolean;
  onStartOrchestrator: () => void;
}

// What stands in place of the cards when none is shown. A stopped orchestrator explains an
// empty list better than the filters do, so it is named first whatever the filters are.
export function DashboardEmptyState({
  running,
  search,
  filter,
  onClearSearch,
  onShowAll,
  starting,
  onStartOrchestrator,
}: DashboardEmptyStateProps) {
  if (!running) {
    return (
      <div className="dashboard-empty">
        <p className="dashboard-empty__title">Start the orchestrator to see your services.</p>
        <Button size="lg" disabled={starting} onClick={onStartOrchestrator}>
          {starting ? (
            <Loader2 size={18} aria-hidden="true" className="dashboard-spin" />
          ) : (
            <Play size={18} aria-hidden="true" />
          )}
          {starting ? "Starting..." : "Start Orchestrator"}
        </Button>
      </div>
    );
  }
  const searching = search !== "";
  const filtering = filter !== "all";
  return (
    <div className="dashboard-empty">
      <SearchX size={32} aria-hidden="true" className="dashboard-empty__icon" />
      <p className="dashboard-empty__title">No services match your current filters.</p>
      {searching && <p className="dashboard-empty__line">Try adjusting your search term: "{search}"</p>}
      {filtering && <p className="dashboard-empty__line">or change the status filter from "{filter}"</p>}
      {(searching || filtering) && (
        <div className="dashboard-empty__actions">
          {searching && (
            <Button variant="outline" onClick={onClearSearch}>
              Clear Search
            </Button>
          )}
          {filtering && (
            <Button variant="outline" onClick={onShowAll}>
              Show All Services
            </Button>
          )}
        </div>
      )}
    </div>
  );
}
