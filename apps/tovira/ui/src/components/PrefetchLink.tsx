import { Link, type LinkProps } from "react-router";

// The router's own `prefetch` belongs to its framework mode; here the page's loader is given.
export interface PrefetchLinkProps extends Omit<LinkProps, "prefetch"> {
  // Loads the target page's code; called when the user shows intent to follow the link.
  loadPage: () => Promise<unknown>;
}

// Fetches a page's code ahead of its use; a failure only costs the head start.
export function prefetchPage(loadPage: () => Promise<unknown>): void {
  loadPage().catch((error: unknown) => console.error("Failed to prefetch page:", error));
}

export function PrefetchLink({ loadPage, onMouseEnter, onFocus, ...rest }: PrefetchLinkProps) {
  const load = () => prefetchPage(loadPage);
  return (
    <Link
      {...rest}
      onMouseEnter={(event) => {
        load();
        onMouseEnter?.(event);
      }}
      onFocus={(event) => {
        load();
        onFocus?.(event);
      }}
    />
  );
}
