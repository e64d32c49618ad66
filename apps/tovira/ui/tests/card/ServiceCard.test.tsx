import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { ServiceCard } from "../../src/components/ServiceCard";
import {
  card,
  cardProps,
  makeService,
  openMenu,
  stubRadixDom,
  type CardProps,
  type ServiceOver,
} from "./fixtures";

vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn(), info: vi.fn() } }));

beforeAll(stubRadixDom);
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const props = (over: ServiceOver = {}, extra: Partial<CardProps> = {}) => cardProps(makeService(over), extra);

const text = (name = "api") => card(name).textContent ?? "";

describe("header and information row", () => {
  test("the name, the description after a bullet, and the information items", () => {
    render(
      <ServiceCard
        {...props(
          {
            description: "The REST back end",
            port: 8080,
            status: { state: "Running", pid: 4242, health: { status: "healthy", consecutive_failures: 0 } },
          },
          { extraInfo: [{ label: "Config", value: "✓ Configured" }] },
        )}
      />,
    );
    expect(within(card("api")).getByRole("heading", { name: "API" })).toBeInTheDocument();
    expect(text()).toContain("api • The REST back end");
    for (const item of ["Port: 8080", "Health: Healthy", "PID: 4242", "Config: ✓ Configured"]) {
      expect(text()).toContain(item);
    }
    expect(text()).not.toContain("Restarts:");
  });

  test("without description, port, pid or start there is no bullet and no such item", () => {
    render(<ServiceCard {...props({ status: { state: "Stopped", started_at: "2026-01-01T00:00:00Z" } })} />);
    for (const absent of ["•", "Port:", "PID:", "Up:"]) expect(text()).not.toContain(absent);
  });

  test.each([
    ["Running", "green"],
    ["Stopped", "grey"],
    ["Failed", "red"],
    ["Starting", "blue"],
    ["Stopping", "yellow"],
  ] as const)("the %s badge reads in capitals and is %s", (state, tone) => {
    render(<ServiceCard {...props({ status: { state } })} />);
    const badge = within(card("api")).getByText(state.toUpperCase());
    expect(badge).toHaveClass(`service-card__state--${tone}`);
  });

  test.each([
    [{ status: "healthy" }, "Healthy", "green"],
    [{ status: "unhealthy", status_reason: "HTTP 503" }, "Unhealthy: HTTP 503", "red"],
    [{ status: "unknown" }, "Unknown", "grey"],
  ] as const)("health %o reads %s in %s", (health, shown, tone) => {
    render(<ServiceCard {...props({ status: { health: { ...health, consecutive_failures: 0 } } })} />);
    expect(within(card("api")).getByText(shown)).toHaveClass(`service-card__tone--${tone}`);
  });

  test.each([
    [0, { mode: "limited", attempts: 5 }, null],
    [2, { mode: "limited", attempts: 5 }, "Restarts: 2/5"],
    [2, { attempts: 5 }, "Restarts: 2/5"],
    [1, undefined, "Restarts: 1"],
    [4, { mode: "always", attempts: 3 }, "Restarts: 4"],
    [1, { mode: "never", attempts: 3 }, "Restarts: 1"],
  ] as const)("restart count %i under %o shows %s", (count, restart, shown) => {
    render(
      <ServiceCard
        {...props({
          restart: restart && { ...restart },
          status: { restart: { count, consecutive_failures: 0 } },
        })}
      />,
    );
    if (shown === null) expect(text()).not.toContain("Restarts:");
    else expect(text()).toMatch(new RegExp(`${shown}(?!/)`));
  });

  test("the uptime of a running service counts on every second", () => {
    vi.useFakeTimers({ now: new Date("2026-03-01T12:00:59Z") });
    render(<ServiceCard {...props({ status: { state: "Running", started_at: "2026-03-01T12:00:00Z" } })} />);
    expect(text()).toContain("Up: 59s");
    act(() => vi.advanceTimersByTime(1000));
    expect(text()).toContain("Up: 1m");
    act(() => vi.advanceTimersByTime(5000));
    expect(text()).toContain("Up: 1m 5s");
  });
});

describe("hints", () => {
  async function hintOf(target: HTMLElement) {
    await userEvent.setup().hover(target);
    return (await screen.findByRole("tooltip")).textContent;
  }

  test("a static site with a port and a LAN address has a link-styled button", async () => {
    render(<ServiceCard {...props({ type: "static", port: 8080 } as ServiceOver)} />);
    expect(await hintOf(within(card("api")).getByRole("button", { name: "API" }))).toBe(
      "Click to access API",
    );
  });

  test("health with a planned check counts down to it", async () => {
    vi.useFakeTimers({ now: new Date("2026-03-01T12:00:00Z"), toFake: ["Date"] });
    const health = {
      status: "healthy",
      consecutive_failures: 0,
      next_check: "2026-03-01T12:00:42Z",
    } as const;
    render(<ServiceCard {...props({ status: { health } })} />);
    expect(await hintOf(within(card("api")).getByText("Healthy"))).toBe("Next health check: 42s");
  });

  test("an extra item's hint has its title and rows", async () => {
    const tooltip = {
      title: "Sync Configuration",
      rows: [
        { label: "Organization", value: "org-1" },
        { label: "Instance ID", value: "abc" },
      ],
    };
    render(
      <ServiceCard {...props({}, { extraInfo: [{ label: "Config", value: "✓ Configured", tooltip }] })} />,
    );
    expect(await hintOf(within(card("api")).getByText("✓ Configured"))).toBe(
      "Sync ConfigurationOrganization: org-1Instance ID: abc",
    );
  });
});

describe("title", () => {
  test.each([
    ["a static site without a LAN address", { type: "static", port: 8080 }, null],
    ["a static site with an empty LAN address", { type: "static", port: 8080 }, ""],
    ["a binary service with a port", { type: "binary", port: 8080 }, "192.168.1.20"],
  ])("%s shows its label as plain text, and its port", (_case, over, lanIp) => {
    render(<ServiceCard {...props(over as ServiceOver, { lanIp })} />);
    expect(within(card("api")).queryByRole("button", { name: "API" })).toBeNull();
    expect(within(card("api")).getByRole("heading", { name: "API" })).toHaveTextContent(/^API$/);
    expect(text()).toContain("Port: 8080");
  });
});

describe("details", () => {
  test("a failed service with an error shows it, lines kept, behind Show More", async () => {
    const user = userEvent.setup();
    render(
      <ServiceCard
        {...props({ status: { state: "Failed", error_message: "exit status 1\nport in use" } })}
      />,
    );
    expect(text()).not.toContain("port in use");
    await user.click(within(card("api")).getByRole("button", { name: "Show More" }));
    const box = within(card("api")).getByText(/port in use/);
    expect(box).toHaveClass("service-card__box--red");
    expect(box.textContent).toBe("Error: exit status 1\nport in use");
    await user.click(within(card("api")).getByRole("button", { name: "Show Less" }));
    expect(text()).not.toContain("port in use");
  });

  test("a scheduled restart of a failed service and unscheduled check failures", async () => {
    const user = userEvent.setup();
    render(
      <ServiceCard
        {...props({
          status: {
            state: "Failed",
            health: { status: "unknown", consecutive_failures: 3 },
            restart: {
              count: 1,
              consecutive_failures: 1,
              next_eligible: new Date(Date.now() + 600_000).toISOString(),
            },
          },
        })}
      />,
    );
    await user.click(within(card("api")).getByRole("button", { name: "Show More" }));
    expect(text()).toMatch(/Restart scheduled in ?9m 5\ds/);
    expect(text()).toContain("Service failed: Automatic restart will be attempted");
    expect(text()).toContain("Health check failures: 3");
  });

  test.each([
    ["nothing to tell", {}],
    [
      "check failures with a next check planned",
      {
        health: {
          status: "unhealthy",
          status_reason: "x",
          consecutive_failures: 2,
          next_check: "2030-01-01T00:00:00Z",
        },
      },
    ],
    [
      "a restart time while not failed",
      {
        state: "Running",
        restart: { count: 1, consecutive_failures: 0, next_eligible: "2030-01-01T00:00:00Z" },
      },
    ],
  ] as const)("no toggle with %s", (_case, status) => {
    render(<ServiceCard {...props({ status } as ServiceOver)} />);
    expect(within(card("api")).queryByRole("button", { name: "Show More" })).toBeNull();
  });
});

describe("menu", () => {
  const menuItems = (menu: HTMLElement) =>
    within(menu)
      .getAllByRole("menuitem")
      .map((item) => item.textContent);

  test.each([
    ["Stopped", ["Start", "View Logs", "View JSON"], true],
    ["Failed", ["Start", "View Logs", "View JSON"], true],
    ["Running", ["Stop", "Restart", "View Logs", "View JSON"], true],
    ["Starting", ["View Logs", "View JSON"], false],
    ["Stopping", ["View Logs", "View JSON"], false],
  ] as const)("while %s it offers %o", async (state, items, separated) => {
    const user = userEvent.setup();
    render(<ServiceCard {...props({ status: { state } })} />);
    const menu = await openMenu(user, "api");
    expect(menuItems(menu)).toEqual(items);
    expect(within(menu).queryAllByRole("separator")).toHaveLength(separated ? 1 : 0);
  });

  test("custom actions follow the state's actions, before the separator", async () => {
    const user = userEvent.setup();
    const reconfigure = vi.fn();
    render(
      <ServiceCard
        {...props(
          { status: { state: "Starting" } },
          { customActions: [{ label: "Reconfigure", onClick: reconfigure }] },
        )}
      />,
    );
    const menu = await openMenu(user, "api");
    expect(menuItems(menu)).toEqual(["Reconfigure", "View Logs", "View JSON"]);
    expect(within(menu).getAllByRole("separator")).toHaveLength(1);
    await user.click(within(menu).getByRole("menuitem", { name: "Reconfigure" }));
    expect(reconfigure).toHaveBeenCalledOnce();
  });

  test("View Logs hands over the service name", async () => {
    const user = userEvent.setup();
    const p = props();
    render(<ServiceCard {...p} />);
    await user.click(within(await openMenu(user, "api")).getByRole("menuitem", { name: "View Logs" }));
    expect(p.onViewLogs).toHaveBeenCalledWith("api");
  });
});

describe("actions", () => {
  test.each([
    [
      "Stopped",
      "Start",
      "onStart",
      "Start API?",
      "Are you sure you want to start the API service? This will initialize the service and make it available.",
      "Start Service",
      false,
    ],
    [
      "Running",
      "Stop",
      "onStop",
      "Stop API?",
      "Are you sure you want to stop the API service? This will terminate the running process and make the service unavailable.",
      "Stop Service",
      true,
    ],
    [
      "Running",
      "Restart",
      "onRestart",
      "Restart API?",
      "Are you sure you want to restart the API service? This will stop and then start the service, causing a brief interruption.",
      "Restart Service",
      true,
    ],
  ] as const)(
    "%s: %s asks first, then calls back with the name",
    async (state, item, callback, title, description, confirm, red) => {
      const user = userEvent.setup();
      const p = props({ status: { state } });
      render(<ServiceCard {...p} />);

      await user.click(within(await openMenu(user, "api")).getByRole("menuitem", { name: item }));
      const dialog = screen.getByRole("alertdialog");
      expect(within(dialog).getByRole("heading")).toHaveTextContent(title);
      expect(dialog).toHaveTextContent(description);
      await user.click(within(dialog).getByRole("button", { name: "Cancel" }));
      expect(p[callback]).not.toHaveBeenCalled();

      await user.click(within(await openMenu(user, "api")).getByRole("menuitem", { name: item }));
      const button = within(screen.getByRole("alertdialog")).getByRole("button", { name: confirm });
      expect(button.classList.contains("ui-button--destructive")).toBe(red);
      await user.click(button);
      expect(screen.queryByRole("alertdialog")).toBeNull();
      expect(p[callback]).toHaveBeenCalledExactlyOnceWith("api");
    },
  );

  test("while an action runs every item of its card is disabled, the other card's are not", async () => {
    const user = userEvent.setup();
    let finish!: () => void;
    const onStop = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    const running = { status: { state: "Running" as const } };
    render(
      <>
        <ServiceCard {...props(running, { onStop })} />
        <ServiceCard {...props({ ...running, name: "web", label: "Web" })} />
      </>,
    );
    await user.click(within(await openMenu(user, "api")).getByRole("menuitem", { name: "Stop" }));
    await user.click(screen.getByRole("button", { name: "Stop Service" }));

    let items = within(await openMenu(user, "api")).getAllByRole("menuitem");
    expect(items.map((item) => item.getAttribute("aria-disabled"))).toEqual(["true", "true", "true", "true"]);
    await user.keyboard("{Escape}");
    items = within(await openMenu(user, "web")).getAllByRole("menuitem");
    expect(items.every((item) => !item.hasAttribute("aria-disabled"))).toBe(true);
    await user.keyboard("{Escape}");

    await act(async () => finish());
    items = within(await openMenu(user, "api")).getAllByRole("menuitem");
    expect(items.every((item) => !item.hasAttribute("aria-disabled"))).toBe(true);
  });

  test("a failed action goes to the console only, and the card is idle again", async () => {
    const user = userEvent.setup();
    const error = new Error("conflict");
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const onRestart = vi.fn(async () => {
      throw error;
    });
    render(<ServiceCard {...props({ status: { state: "Running" } }, { onRestart })} />);
    await user.click(within(await openMenu(user, "api")).getByRole("menuitem", { name: "Restart" }));
    await user.click(screen.getByRole("button", { name: "Restart Service" }));

    await waitFor(() => expect(logged).toHaveBeenCalledWith("Failed to perform action:", error));
    expect(screen.queryByRole("alert")).toBeNull();
    const items = within(await openMenu(user, "api")).getAllByRole("menuitem");
    expect(items.every((item) => !item.hasAttribute("aria-disabled"))).toBe(true);
  });
});
