import type { ServiceInstance } from "../api/types";
import { copyJson } from "../lib/copyJson";
import { useCopiedFlag } from "../lib/useCopiedFlag";
import { JsonSheet } from "./JsonSheet";
import { JsonViewer } from "./JsonViewer";

export interface ServiceJsonSheetProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  service: ServiceInstance;
}

// The raw service record. The viewer masks secret-looking values on screen; the copy button
// copies the record as it is, since whoever copies it wants the real values.
export function ServiceJsonSheet({ open, onOpenChange, service }: ServiceJsonSheetProps) {
  const { copied, flash } = useCopiedFlag();
  const copy = async () => {
    if (await copyJson(service)) flash();
  };
  return (
    <JsonSheet
      open={open}
      onOpenChange={onOpenChange}
      title={`Service JSON - ${service.label}`}
      subtitle={`Raw JSON content for ${service.name} service`}
      copied={copied}
      onCopy={() => void copy()}
    >
      {(search) => <JsonViewer data={service} maxDepth={3} searchText={search} />}
    </JsonSheet>
  );
}
