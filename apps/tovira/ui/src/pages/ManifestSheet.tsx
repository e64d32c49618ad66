import { Loader2 } from "lucide-react";
import type { Manifest } from "../api/types";
import { JsonViewer } from "../components/JsonViewer";
import { copyJson } from "../lib/copyJson";
import { useCopiedFlag } from "../lib/useCopiedFlag";
import { JsonSheet } from "../components/JsonSheet";
import "./dashboardCommon.css";

export interface ManifestSheetProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  manifest: Manifest | null;
  loading: boolean;
}

export function ManifestSheet({ open, onOpenChange, manifest, loading }: ManifestSheetProps) {
  const { copied, flash } = useCopiedFlag();
  const copy = async () => {
    if (manifest && (await copyJson(manifest))) flash();
  };

  return (
    <JsonSheet
      open={open}
      onOpenChange={onOpenChange}
      title="Raw Manifest JSON"
      subtitle={
        manifest
          ? `Manifest version ${manifest.version}${manifest.source ? ` from ${manifest.source}` : ""}`
          : null
      }
      copied={copied}
      copyDisabled={!manifest}
      onCopy={() => void copy()}
    >
      {(search) =>
        loading ? (
          <div className="json-sheet__loading">
            <Loader2 size={18} aria-hidden="true" className="dashboard-spin" />
            <span className="visually-hidden">Loading manifest...</span>
          </div>
        ) : manifest ? (
          <JsonViewer data={manifest} maxDepth={3} searchText={search} />
        ) : (
          <div className="json-sheet__empty">No manifest content available</div>
        )
      }
    </JsonSheet>
  );
}
