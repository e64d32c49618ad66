import { toast } from "sonner";
import type { ServiceOverrides } from "../api/types";
import { JsonViewer } from "../components/JsonViewer";
import { copyJson } from "../lib/copyJson";
import { JsonSheet } from "../components/JsonSheet";

export interface OverridesSheetProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  overrides: ServiceOverrides | null;
}

export function OverridesSheet({ open, onOpenChange, overrides }: OverridesSheetProps) {
  const count = overrides ? Object.keys(overrides).length : 0;
  const copy = async () => {
    if (overrides && (await copyJson(overrides))) toast.success("Service config copied to clipboard");
  };
  return (
    <JsonSheet
      open={open}
      onOpenChange={onOpenChange}
      title="Service Overrides JSON"
      subtitle={`${count} service(s) with overrides`}
      copyDisabled={!overrides}
      onCopy={() => void copy()}
    >
      {(search) => <JsonViewer data={overrides ?? {}} maxDepth={3} searchText={search} />}
    </JsonSheet>
  );
}
