import type { ReactNode } from "react";
import type { ServiceInstance } from "../api/types";

// Stand-in until the full service card lands: only what the drovel card hands it is drawn.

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
  lanIp?: string | null;
  onStart: (name: string) => Promise<void>;
  onStop: (name: string) => Promise<void>;
  onRestart: (name: string) => Promise<void>;
  onViewLogs: (name: string) => void;
  customActions?: CustomAction[];
  extraInfo?: ExtraInfoItem[];
}

export function ServiceCard({ service, customActions = [], extraInfo = [] }: ServiceCardProps) {
  return (
    <div data-service={service.name}>
      <h3>{service.label}</h3>
      <span>{service.status.state}</span>
      {customActions.map((action) => (
        <button key={action.label} type="button" onClick={action.onClick}>
          {action.icon}
          {action.label}
        </button>
      ))}
      {extraInfo.map((item) => (
        <div key={item.label}>
          {item.icon}
          {item.label}: {item.value}
        </div>
      ))}
    </div>
  );
}
