import { useEffect, useRef, useState } from "react";
import { Check, Copy, Search } from "lucide-react";
import type { ServiceInstance } from "../api/types";
import { Button } from "./ui/Button";
import { JsonViewer } from "./JsonViewer";
import { ResizableBottomSheet } from "./ResizableBottomSheet";
import "./ServiceJsonSheet.css";

const COPIED_FOR_MS = 2000;

export interface ServiceJsonSheetProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  service: ServiceInstance;
}

// The raw service record. The viewer masks secret-looking values on screen; the copy button
// copies the record as it is, since whoever copies it wants the real values.
export function ServiceJsonSheet({ open, onOpenChange, service }: ServiceJsonSheetProps) {
  const [search, setSearch] = useState("");
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(
    () => () => {
      if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
    },
    [],
  );

  function changeOpen(next: boolean) {
    if (!next) setSearch("");
    onOpenChange(next);
  }

  async function copy() {
    try {
      await navigator.clipboard.writeText(JSON.stringify(service, null, 2));
    } catch (error) {
      console.error("Failed to copy:", error);
      return;
    }
    setCopied(true);
    if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => {
      copiedTimer.current = null;
      setCopied(false);
    }, COPIED_FOR_MS);
  }

  return (
    <ResizableBottomSheet
      open={open}
      onOpenChange={changeOpen}
      title={`Service JSON - ${service.label}`}
      defaultHeight={65}
      minHeight={25}
      maxHeight={90}
    >
      <p className="json-sheet__line">Raw JSON content for {service.name} service</p>
      <div className="json-sheet__bar">
        <label className="json-sheet__search">
          <Search size={14} aria-hidden="true" />
          <input
            type="search"
            placeholder="Search JSON..."
            aria-label="Search JSON"
            value={search}
            onChange={(event) => setSearch(event.target.value)}
          />
        </label>
        <Button variant="outline" size="sm" onClick={copy}>
          {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
          {copied ? "Copied" : "Copy"}
        </Button>
      </div>
      <JsonViewer data={service} maxDepth={3} searchText={search} />
    </ResizableBottomSheet>
  );
}
