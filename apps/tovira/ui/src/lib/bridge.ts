// The page side of the desktop window's command bridge. The desktop shell injects
// window.__TOVIRA__ into its own pages only; in a plain browser it is absent.

export interface ToviraBridge {
  // Rejects with the command's error text.
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  // Returns the function that stops listening.
  listen(event: string, callback: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __TOVIRA__?: ToviraBridge;
  }
}

export function inDesktop(): boolean {
  return typeof window !== "undefined" && typeof window.__TOVIRA__?.invoke === "function";
}

export async function invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const bridge = typeof window === "undefined" ? undefined : window.__TOVIRA__;
  if (!bridge || typeof bridge.invoke !== "function") {
    throw new Error(`Not running in the desktop application: cannot run ${cmd}`);
  }
  try {
    return (await bridge.invoke(cmd, args)) as T;
  } catch (reason) {
    throw reason instanceof Error ? reason : new Error(String(reason));
  }
}
