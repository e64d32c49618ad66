import { useMemo, useState } from "react";
import { Eye, EyeOff } from "lucide-react";
import { Button } from "./ui/Button";
import { JsonNode } from "./JsonNode";
import { filterJson } from "../lib/filterJson";
import { hasSecretKeys, maskSecrets } from "../lib/secrets";
import "./JsonViewer.css";

export interface JsonViewerProps {
  data: unknown;
  className?: string;
  defaultExpanded?: boolean;
  maxDepth?: number;
  searchText?: string;
  compact?: boolean;
}

export function JsonViewer({
  data,
  className,
  defaultExpanded = true,
  maxDepth = 3,
  searchText = "",
  compact = false,
}: JsonViewerProps) {
  const [revealed, setRevealed] = useState(false);
  const holdsSecrets = useMemo(() => hasSecretKeys(data), [data]);
  // The search runs over the masked copy, so a search cannot find (and so betray) a hidden value.
  const shown = useMemo(
    () => filterJson(holdsSecrets && !revealed ? maskSecrets(data) : data, searchText),
    [data, holdsSecrets, revealed, searchText],
  );

  const classes = ["json-viewer", compact && "json-viewer--compact", className].filter(Boolean).join(" ");
  return (
    <div className={classes}>
      {holdsSecrets && (
        <div className="json-viewer__bar">
          <Button
            variant="outline"
            size="sm"
            aria-pressed={revealed}
            onClick={() => setRevealed((was) => !was)}
          >
            {revealed ? <EyeOff size={14} aria-hidden="true" /> : <Eye size={14} aria-hidden="true" />}
            {revealed ? "Hide secrets" : "Show secrets"}
          </Button>
        </div>
      )}
      <div className="json-viewer__tree">
        <JsonNode value={shown} depth={0} defaultExpanded={defaultExpanded} maxDepth={maxDepth} isLast />
      </div>
    </div>
  );
}
