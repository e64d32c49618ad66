import { Dialog } from "radix-ui";
import { Globe, Lightbulb, Monitor, WifiOff } from "lucide-react";
import { toast } from "sonner";
import { Button } from "./ui/Button";
import { isLoopbackAddress } from "../lib/network";
import { UrlOpener } from "../lib/urlOpener";
import "./ui/dialog.css";
import "./ServiceOpenDialog.css";

export interface ServiceOpenDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  label: string;
  lanIp: string;
  port: number;
}

// An IPv6 address stands in brackets in a URL and beside a port.
function hostPort(host: string, port: number): string {
  const bracketed = host.includes(":") && !host.startsWith("[") ? `[${host}]` : host;
  return `${bracketed}:${port}`;
}

// Offers a static site through the LAN address or the local host, the latter for when a
// firewall keeps the network address from answering. A LAN address that is a loopback one means
// none was found: then there is no network choice to offer, and the dialog says so.
export function ServiceOpenDialog({ open, onOpenChange, label, lanIp, port }: ServiceOpenDialogProps) {
  const noNetwork = isLoopbackAddress(lanIp);
  const network = hostPort(lanIp, port);
  const networkUrl = `http://${network}`;
  const localUrl = `http://localhost:${port}`;

  async function openVia(url: string, notify: () => void) {
    try {
      await UrlOpener.open(url);
    } catch (error) {
      // The dialog stays open so that the other address can be tried.
      console.error("Failed to open service:", error);
      toast.error(`Failed to open ${label}`, {
        description: error instanceof Error ? error.message : String(error),
      });
      return;
    }
    onOpenChange(false);
    notify();
  }

  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="ui-dialog-overlay" />
        <Dialog.Content className="ui-dialog open-dialog">
          <Dialog.Title className="ui-dialog-title">Open {label}</Dialog.Title>
          <Dialog.Description className="ui-dialog-description">
            Choose how to access this service:
          </Dialog.Description>
          <div className="open-dialog__choices">
            {noNetwork ? (
              <div className="open-dialog__choice open-dialog__choice--none">
                <div className="open-dialog__choice-title">
                  <WifiOff size={16} aria-hidden="true" /> No network address found
                </div>
                <p className="open-dialog__note">
                  Kelvane found no network address for this machine (it reports {lanIp}), so {label} can only
                  be opened here.
                </p>
              </div>
            ) : (
              <div className="open-dialog__choice open-dialog__choice--network">
                <div className="open-dialog__choice-title">
                  <Globe size={16} aria-hidden="true" /> Network Access (Recommended)
                </div>
                <code className="open-dialog__url">{networkUrl}</code>
                <p className="open-dialog__note">Accessible from any device on your network</p>
              </div>
            )}
            <div className="open-dialog__choice">
              <div className="open-dialog__choice-title">
                <Monitor size={16} aria-hidden="true" /> Localhost Access
              </div>
              <code className="open-dialog__url">{localUrl}</code>
              <p className="open-dialog__note">
                Only accessible from this machine (use if firewall blocks network access)
              </p>
            </div>
          </div>
          {!noNetwork && (
            <p className="open-dialog__hint">
              <Lightbulb className="open-dialog__hint-icon" size={16} aria-hidden="true" />
              <span>
                If network access doesn't work, your firewall may be blocking connections. Use localhost
                access instead or configure your firewall to allow Kelvane.
              </span>
            </p>
          )}
          <div className="ui-dialog-actions">
            <Dialog.Close asChild>
              <Button variant="outline">Cancel</Button>
            </Dialog.Close>
            <Button
              variant={noNetwork ? "default" : "outline"}
              onClick={() =>
                void openVia(localUrl, () =>
                  toast.info("Opened via localhost", {
                    description: `Accessing ${label} on this machine only`,
                  }),
                )
              }
            >
              Open Localhost
            </Button>
            {!noNetwork && (
              <Button
                onClick={() =>
                  void openVia(networkUrl, () =>
                    toast.success("Opened via network", { description: `Accessing ${label} at ${network}` }),
                  )
                }
              >
                Open Network
              </Button>
            )}
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
