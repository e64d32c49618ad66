import { useCallback, useEffect, useRef, useState } from "react";

// How long a copy button reads "Copied" after a copy.
export const COPIED_FOR_MS = 2000;

// A flag that is true for COPIED_FOR_MS after each `flash`; a second flash starts the time
// again. The timer goes with the component.
export function useCopiedFlag(): { copied: boolean; flash: () => void } {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );
  const flash = useCallback(() => {
    setCopied(true);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      setCopied(false);
    }, COPIED_FOR_MS);
  }, []);
  return { copied, flash };
}
