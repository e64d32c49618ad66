import { ArrowLeft } from "lucide-react";
import { PrefetchLink } from "../components/PrefetchLink";
import { loadDashboardPage } from "../routes";
import "./pages.css";

export function SettingsPage() {
  return (
    <div className="page">
      <header className="page-header">
        <PrefetchLink to="/" loadPage={loadDashboardPage} className="page-link">
          <ArrowLeft aria-hidden size={16} /> Back
        </PrefetchLink>
        <h1>Settings</h1>
      </header>
    </div>
  );
}
