import { inDesktop, invoke } from "./bridge";

// The schemes the desktop's opener admits; the browser fallback keeps to the same ones, so
// that no javascript: or data: URL is ever run in a window of ours.
const OPENABLE_SCHEMES = new Set(["http:", "https:", "mailto:", "tel:"]);

function isOpenable(url: string): boolean {
  try {
    return OPENABLE_SCHEMES.has(new URL(url).protocol);
  } catch {
    return false;
  }
}

export const UrlOpener = {
  async open(url: string): Promise<void> {
    if (inDesktop()) {
      try {
        await invoke("plugin:opener|open_url", { url });
      } catch (error) {
        console.error("Failed to open URL:", error);
        throw new Error(`Failed to open URL: ${url}`);
      }
      return;
    }
    if (!isOpenable(url)) throw new Error(`Failed to open URL: ${url}`);
    // With "noopener" window.open returns null even when the window opened, so a blocked
    // pop-up could not be told from success. Open without features and cut the opener by hand:
    // the new page still cannot reach this one, and null now really means no window. The
    // referrer then follows the page's referrer policy (for other sites only our origin).
    const opened = window.open(url, "_blank");
    if (!opened) throw new Error(`Failed to open URL: ${url}. Pop-up blocker may have prevented opening.`);
    opened.opener = null;
  },
};
