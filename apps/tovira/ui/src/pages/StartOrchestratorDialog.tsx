import { ConfirmDialog } from "../components/ui/ConfirmDialog";

export interface StartOrchestratorDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onConfirm: () => void;
}

export function StartOrchestratorDialog({ open, onOpenChange, onConfirm }: StartOrchestratorDialogProps) {
  return (
    <ConfirmDialog
      open={open}
      onOpenChange={onOpenChange}
      title="Start Orchestrator?"
      description="This will start the orchestrator and begin managing all configured services. Services will be started according to the current manifest configuration."
      confirmLabel="Start Orchestrator"
      onConfirm={onConfirm}
    />
  );
}
