import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import { Dialog } from "radix-ui";
import { X } from "lucide-react";
import "./ResizableBottomSheet.css";

export interface ResizableBottomSheetProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  children?: ReactNode;
  // Heights in percent of the window height.
  defaultHeight?: number;
  minHeight?: number;
  maxHeight?: number;
}

function clamp(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}

export function ResizableBottomSheet({
  open,
  onOpenChange,
  title,
  children,
  defaultHeight = 30,
  minHeight = 20,
  maxHeight = 80,
}: ResizableBottomSheetProps) {
  const [height, setHeight] = useState(defaultHeight);
  const [dragging, setDragging] = useState(false);
  const [wasOpen, setWasOpen] = useState(open);
  const endDrag = useRef<(() => void) | null>(null);

  // Back to the default height on every opening, decided while drawing so that the sheet never
  // shows a frame at its old height.
  if (open !== wasOpen) {
    setWasOpen(open);
    if (open) setHeight(defaultHeight);
  }

  // A sheet that closes or goes away mid-drag must not leave its listeners on the document.
  useEffect(() => {
    if (!open) endDrag.current?.();
  }, [open]);
  useEffect(() => () => endDrag.current?.(), []);

  function startDrag(event: ReactMouseEvent<HTMLDivElement>) {
    if (event.button !== 0) return;
    event.preventDefault();
    endDrag.current?.();
    const startY = event.clientY;
    const startHeight = height;
    const body = document.body.style;
    const previousCursor = body.cursor;
    const previousSelect = body.userSelect;

    const move = (moveEvent: MouseEvent) => {
      const upward = startY - moveEvent.clientY;
      setHeight(clamp(startHeight + (upward / window.innerHeight) * 100, minHeight, maxHeight));
    };
    const stop = () => {
      document.removeEventListener("mousemove", move);
      document.removeEventListener("mouseup", stop);
      body.cursor = previousCursor;
      body.userSelect = previousSelect;
      endDrag.current = null;
      setDragging(false);
    };
    document.addEventListener("mousemove", move);
    document.addEventListener("mouseup", stop);
    body.cursor = "ns-resize";
    body.userSelect = "none";
    endDrag.current = stop;
    setDragging(true);
  }

  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="bottom-sheet__overlay" />
        <Dialog.Content
          className={["bottom-sheet", dragging && "bottom-sheet--dragging"].filter(Boolean).join(" ")}
          style={{ height: `${height}vh` }}
          aria-describedby={undefined}
        >
          <div
            className="bottom-sheet__handle"
            role="separator"
            aria-orientation="horizontal"
            aria-label="Resize"
            onMouseDown={startDrag}
          >
            <span className="bottom-sheet__grip" />
          </div>
          <div className="bottom-sheet__header">
            <Dialog.Title className="bottom-sheet__title">{title}</Dialog.Title>
            <Dialog.Close className="bottom-sheet__close" aria-label="Close">
              <X size={16} aria-hidden="true" />
            </Dialog.Close>
          </div>
          <div className="bottom-sheet__body">{children}</div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
