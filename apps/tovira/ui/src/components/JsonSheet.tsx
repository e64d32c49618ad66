import { useState, type ReactNode } from "react";
import { Check, Copy } from "lucide-react";
import { ResizableBottomSheet } from "./ResizableBottomSheet";
import { Button } from "./ui/Button";
import { SearchField } from "./SearchField";
import "./JsonSheet.css";

export interface JsonSheetProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  subtitle: ReactNode;
  copied?: boolean;
  copyDisabled?: boolean;
  onCopy: () => void;
  // The body, given the sheet's search text.
  children: (search: string) => ReactNode;
}

// A bottom sheet that shows one record as JSON, with a search over it and a copy button.
export function JsonSheet({
  open,
  onOpenChange,
  title,
  subtitle,
  copied = false,
  copyDisabled = false,
  onCopy,
  children,
}: JsonSheetProps) {
  const [search, setSearch] = useState("");
  const change = (next: boolean) => {
    if (!next) setSearch("");
    onOpenChange(next);
  };
  return (
    <ResizableBottomSheet
      open={open}
      onOpenChange={change}
      title={title}
      defaultHeight={65}
      minHeight={25}
      maxHeight={90}
    >
      <div className="json-sheet">
        <p className="json-sheet__subtitle">{subtitle}</p>
        <div className="json-sheet__tools">
          <SearchField
            className="json-sheet__search"
            size="sm"
            value={search}
            onChange={setSearch}
            placeholder="Search JSON..."
            label="Search JSON"
          />
          <Button variant="outline" size="sm" disabled={copyDisabled} onClick={onCopy}>
            {copied ? <Check size={14} aria-hidden="true" /> : <Copy size={14} aria-hidden="true" />}
            {copied ? "Copied" : "Copy"}
          </Button>
        </div>
        <div className="json-sheet__body">{children(search)}</div>
      </div>
    </ResizableBottomSheet>
  );
}
