import type { ReactNode } from "react";
import { DropdownMenu } from "radix-ui";
import { Braces, EllipsisVertical, FileText, Play, RotateCw, Square } from "lucide-react";
import type { ServiceState } from "../api/types";
import "./ServiceActionsMenu.css";

export type ServiceAction = "start" | "stop" | "restart";

export interface CustomAction {
  label: string;
  icon?: ReactNode;
  onClick: () => void;
}

export interface ServiceActionsMenuProps {
  state: ServiceState;
  // While an action of the card runs, nothing in its menu can be chosen.
  busy: boolean;
  customActions: CustomAction[];
  onAction: (action: ServiceAction) => void;
  onViewLogs: () => void;
  onViewJson: () => void;
}

interface ActionItem {
  key: string;
  label: string;
  icon: ReactNode;
  onSelect: () => void;
}

function stateActions(state: ServiceState, onAction: (action: ServiceAction) => void): ActionItem[] {
  if (state === "Stopped" || state === "Failed") {
    return [{ key: "start", label: "Start", icon: <Play size={14} />, onSelect: () => onAction("start") }];
  }
  if (state === "Running") {
    return [
      { key: "stop", label: "Stop", icon: <Square size={14} />, onSelect: () => onAction("stop") },
      { key: "restart", label: "Restart", icon: <RotateCw size={14} />, onSelect: () => onAction("restart") },
    ];
  }
  return [];
}

export function ServiceActionsMenu({
  state,
  busy,
  customActions,
  onAction,
  onViewLogs,
  onViewJson,
}: ServiceActionsMenuProps) {
  const actions: ActionItem[] = [
    ...stateActions(state, onAction),
    ...customActions.map((action, index) => ({
      key: `custom-${index}`,
      label: action.label,
      icon: action.icon,
      onSelect: action.onClick,
    })),
  ];
  const item = ({ key, label, icon, onSelect }: ActionItem) => (
    <DropdownMenu.Item key={key} className="service-menu__item" disabled={busy} onSelect={onSelect}>
      <span className="service-menu__icon" aria-hidden="true">
        {icon}
      </span>
      {label}
    </DropdownMenu.Item>
  );

  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger className="service-menu__trigger" aria-label="Service actions">
        <EllipsisVertical size={16} aria-hidden="true" />
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content className="service-menu" align="end" sideOffset={4}>
          {actions.map(item)}
          {actions.length > 0 && <DropdownMenu.Separator className="service-menu__separator" />}
          {item({ key: "logs", label: "View Logs", icon: <FileText size={14} />, onSelect: onViewLogs })}
          {item({ key: "json", label: "View JSON", icon: <Braces size={14} />, onSelect: onViewJson })}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
