import type { ReactNode } from "react";
import { AlertDialog } from "radix-ui";
import { Button, type ButtonVariant } from "./Button";
import "./dialog.css";

export type ConfirmVariant = ButtonVariant | "amber" | "blue";

export interface ConfirmDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  // The body under the title: a text, or notes and warnings.
  description: ReactNode;
  confirmLabel: ReactNode;
  confirmVariant?: ConfirmVariant;
  cancelLabel?: ReactNode;
  confirmDisabled?: boolean;
  onConfirm: () => void;
}

// The confirmation every stop, restart, reset and reconfiguration goes through. Confirming
// closes the dialog first, then runs the action.
export function ConfirmDialog({
  open,
  onOpenChange,
  title,
  description,
  confirmLabel,
  confirmVariant = "default",
  cancelLabel = "Cancel",
  confirmDisabled = false,
  onConfirm,
}: ConfirmDialogProps) {
  const tinted = confirmVariant === "amber" || confirmVariant === "blue";
  return (
    <AlertDialog.Root open={open} onOpenChange={onOpenChange}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="ui-dialog-overlay" />
        <AlertDialog.Content className="ui-dialog">
          <AlertDialog.Title className="ui-dialog-title">{title}</AlertDialog.Title>
          <AlertDialog.Description asChild>
            <div className="ui-dialog-description">{description}</div>
          </AlertDialog.Description>
          <div className="ui-dialog-actions">
            <AlertDialog.Cancel asChild>
              <Button variant="outline">{cancelLabel}</Button>
            </AlertDialog.Cancel>
            <Button
              variant={tinted ? "default" : confirmVariant}
              className={tinted ? `ui-button--${confirmVariant}` : undefined}
              disabled={confirmDisabled}
              onClick={() => {
                onOpenChange(false);
                onConfirm();
              }}
            >
              {confirmLabel}
            </Button>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
