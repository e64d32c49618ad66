import { Settings } from "lucide-react";
import { PrefetchLink } from "../components/PrefetchLink";
import { loadSettingsPage } from "../routes";
import { useAppStore } from "../store/appStore";
import "./pages.css";

// The services at a glance, with the way to the settings.
export function DashboardPage() {
  const services = useAppStore((state) => state.services);
  return (
    <div className="page">
      <header className="page-header">
        <h1>Tovira</h1>
        <PrefetchLink to="/settings" loadPage={loadSettingsPage} className="page-link">
          <Settings aria-hidden size={16} /> Settings
        </PrefetchLink>
      </header>
      <ul className="service-list">
        {services.map((service) => (
          <li key={service.name}>
            <span className="service-name">{service.name}</span>
            <span className="service-state">{service.status.state}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}
