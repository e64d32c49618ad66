import type { ReactNode } from "react";
import { Tooltip } from "radix-ui";
import "./dialog.css";

// A hover (and focus) hint on any element; the trigger must accept a ref (a DOM element or a
// component that forwards one).
export function Hint({ content, children }: { content: ReactNode; children: ReactNode }) {
  return (
    <Tooltip.Provider delayDuration={200}>
      <Tooltip.Root>
        <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
        <Tooltip.Portal>
          <Tooltip.Content className="ui-hint" sideOffset={6}>
            {content}
            <Tooltip.Arrow className="ui-hint-arrow" />
          </Tooltip.Content>
        </Tooltip.Portal>
      </Tooltip.Root>
    </Tooltip.Provider>
  );
}
