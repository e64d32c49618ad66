import type { ReactNode } from "react";
import type { ServiceInstance } from "../api/types";

export interface CustomAction {
  label: string;
  icon?: ReactNode;
  onClick: () => void;
}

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

// Stand-in until the real card lands: label, name and state, and a way to open the logs.
export function ServiceCard({ service, onViewLogs }: ServiceCardProps) {
  return (
    <div data-service={service.name} style={{ border: "1px solid var(--border)", padding: "1rem", borderRadius: 8 }}>
      <strong>{service.label}</strong>
      <div>{service.name}</div>
      <div>{service.status.state}</div>
      <button type="button" onClick={() => onViewLogs(service.name ?? "")}>
        View Logs
      </button>
    </div>
  );
}
