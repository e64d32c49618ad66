import { inDesktop, invoke } from "../../src/lib/bridge";
import { UrlOpener } from "../../src/lib/urlOpener";

afterEach(() => {
  delete window.__TOVIRA__;
  vi.restoreAllMocks();
});

function desktop(invokeImpl: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>) {
  const fake = { invoke: vi.fn(invokeImpl), listen: vi.fn(() => () => {}) };
  window.__TOVIRA__ = fake;
  return fake;
}

describe("bridge", () => {
  test("outside the desktop invoke rejects with an Error", async () => {
    expect(inDesktop()).toBe(false);
    await expect(invoke("check_service_status")).rejects.toThrow(
      "Not running in the desktop application: cannot run check_service_status",
    );
  });

  test("a command's error text becomes an Error", async () => {
    desktop(() => Promise.reject("service manager unavailable"));
    expect(inDesktop()).toBe(true);
    await expect(invoke("check_service_status")).rejects.toThrow(new Error("service manager unavailable"));
  });
});

describe("UrlOpener in the desktop", () => {
  test("asks the opener plug-in", async () => {
    const fake = desktop(() => Promise.resolve(null));
    const open = vi.spyOn(window, "open");
    await UrlOpener.open("http://192.168.1.5:8080");
    expect(fake.invoke).toHaveBeenCalledWith("plugin:opener|open_url", { url: "http://192.168.1.5:8080" });
    expect(open).not.toHaveBeenCalled();
  });

  test("a failure is logged and reported", async () => {
    desktop(() => Promise.reject("not allowed"));
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(UrlOpener.open("http://localhost:8080")).rejects.toThrow(
      new Error("Failed to open URL: http://localhost:8080"),
    );
    expect(log).toHaveBeenCalledWith("Failed to open URL:", new Error("not allowed"));
  });
});

describe("UrlOpener in a browser", () => {
  test("opens a new window and cuts its opener", async () => {
    const opened = { opener: window } as unknown as Window;
    const open = vi.spyOn(window, "open").mockReturnValue(opened);
    await UrlOpener.open("http://localhost:8080");
    expect(open).toHaveBeenCalledWith("http://localhost:8080", "_blank");
    expect(opened.opener).toBeNull();
  });

  test("a blocked pop-up is reported", async () => {
    vi.spyOn(window, "open").mockReturnValue(null);
    await expect(UrlOpener.open("http://localhost:8080")).rejects.toThrow(
      new Error("Failed to open URL: http://localhost:8080. Pop-up blocker may have prevented opening."),
    );
  });

  test.each(["javascript:alert(1)", "data:text/html,<p>x</p>", "not a url"])("refuses %s", async (url) => {
    const open = vi.spyOn(window, "open");
    await expect(UrlOpener.open(url)).rejects.toThrow(new Error(`Failed to open URL: ${url}`));
    expect(open).not.toHaveBeenCalled();
  });
});
