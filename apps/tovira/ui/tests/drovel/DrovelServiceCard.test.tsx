import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { ServiceInstance, ServiceOverrides } from "../../src/api/types";
import type { DrovelServiceCardProps as ServiceCardProps } from "../../src/components/DrovelServiceCard";
import { initialState, useAppStore } from "../../src/store/appStore";
import { settings } from "./fakeConfig";

vi.mock("../../src/config", () => import("./fakeConfig"));
vi.mock("sonner", () => ({ toast: { success: vi.fn(), error: vi.fn(), info: vi.fn() } }));

// The service card is its own component: here only what the drovel card hands it matters.
const card = vi.hoisted(() => ({ props: null as ServiceCardProps | null }));
vi.mock("../../src/components/ServiceCard", () => ({
  ServiceCard: (props: ServiceCardProps) => {
    card.props = props;
    return (
      <div data-testid="service-card">
        {props.customActions?.map((a) => (
          <button key={a.label} type="button" onClick={a.onClick}>
            {a.label}
          </button>
        ))}
        {props.extraInfo?.map((i) => (
          <div key={i.label}>
            {i.label}: {i.value}
          </div>
        ))}
      </div>
    );
  },
}));

import { DrovelServiceCard } from "../../src/components/DrovelServiceCard";
import { NO_FIELD_KEY } from "../../src/components/DrovelSetupDialog";

const KEY = settings.key;

const drovel = (state = "Running") =>
  ({
    name: "drovel",
    label: "Drovel Sync",
    type: "binary",
    port: 9120,
    status: { state, port: 9120, health: { status: "unknown" }, restart: { count: 0 } },
  }) as unknown as ServiceInstance;

const CONFIGURED: ServiceOverrides = {
  drovel: {
    env: {
      SYNC_KEY: "reg-9",
      SYNC_ORGANIZATION: "org-1",
      SYNC_INSTANCE_ID: "V1StGXR8_Z5jdHi6B-myT",
      SYNC_REMOTE_URI: "https://sync.example.test",
      ENC_MEDICAL_RECORDS: "1::1::0::0",
    },
  },
};

const STATUS = {
  connection: { state: "connected", lastError: null, uptime: 3_900_000, reconnectAttempts: 2 },
  downstream: { status: "synced", mode: "live", pendingLogs: 1, lastSyncTime: "2026-12-26T11:55:00Z" },
  upstream: { status: "synced", queueSize: 0 },
  workers: { pull: { status: "running" } },
};

let fetch: ReturnType<typeof vi.fn>;
const statusRequests = () => fetch.mock.calls.filter(([url]) => String(url).endsWith("/status")).length;

function show(state = "Running", overrides: ServiceOverrides | null = CONFIGURED) {
  useAppStore.setState({ services: [drovel(state)], serviceOverrides: overrides });
  const noop = async () => {};
  return render(
    <DrovelServiceCard
      service={drovel(state)}
      lanIp="192.168.1.20"
      onStart={noop}
      onStop={noop}
      onRestart={noop}
      onViewLogs={() => {}}
    />,
  );
}

const item = (label: string) => card.props!.extraInfo!.find((i) => i.label === label)!;

beforeEach(() => {
  settings.key = KEY;
  card.props = null;
  useAppStore.setState({ ...initialState });
  fetch = vi.fn(async () => new Response(JSON.stringify(STATUS)));
  vi.stubGlobal("fetch", fetch);
  vi.spyOn(console, "error").mockImplementation(() => {});
});

afterEach(() => {
  useAppStore.getState().stopDrovelPolling();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("not configured", () => {
  test.each<[string, ServiceOverrides | null]>([
    ["no overrides", null],
    ["drovel's env without SYNC_KEY", { drovel: { env: { SYNC_ORGANIZATION: "org-1" } } }],
  ])("%s invites to configure, and drovel is not polled", async (_, overrides) => {
    show("Running", overrides);
    expect(screen.queryByTestId("service-card")).toBeNull();
    expect(screen.getByText("Drovel Sync")).toBeInTheDocument();
    expect(screen.getByText("Not Configured")).toBeInTheDocument();
    expect(screen.getByText("drovel • Configuration required")).toBeInTheDocument();
    expect(screen.getByText("Configure sync key to enable this service")).toBeInTheDocument();
    expect(screen.getByText("Port: 9120")).toBeInTheDocument();
    expect(screen.getByText("Status:")).toHaveTextContent("Status: Running");
    await act(async () => {});
    expect(statusRequests()).toBe(0);
  });

  test("Configure opens the set-up, which says so at once when the build has no key", async () => {
    settings.key = "";
    const user = userEvent.setup();
    show("Running", null);
    await user.click(screen.getByRole("button", { name: "Configure Sync Service" }));
    expect(screen.getByRole("heading", { name: "Sign In" })).toBeInTheDocument();
    expect(screen.getByText(NO_FIELD_KEY)).toBeInTheDocument();
  });
});

describe("configured", () => {
  test("hands the service card its props, the Config item and the graded Sync item", async () => {
    vi.useFakeTimers({ now: Date.parse("2026-12-26T12:00:00Z") });
    show();
    await act(async () => {});
    expect(fetch.mock.calls[0][0]).toBe("http://localhost:9120/status");
    expect(card.props).toMatchObject({ service: drovel(), lanIp: "192.168.1.20" });
    expect(item("Config")).toMatchObject({
      value: "✓ Configured",
      tooltip: {
        title: "Sync Configuration",
        rows: [
          { label: "Organization", value: "org-1" },
          { label: "Instance ID", value: "V1StGXR8_Z5jdHi6B-myT" },
          { label: "Sync Server", value: "https://sync.example.test" },
        ],
      },
    });
    expect(screen.getByText("Sync:")).toHaveTextContent("Sync: Synced");
    expect(item("Sync").tooltip).toEqual({
      title: "Sync Status Details",
      rows: [
        { label: "Connection", value: "connected" },
        { label: "Uptime", value: "1h 5m" },
        { label: "Reconnects", value: "2" },
        { label: "Mode", value: "live" },
        { label: "Last Sync", value: "5m ago" },
        { label: "Downloads Pending", value: "1" },
        { label: "Uploads Pending", value: "0" },
        { label: "Last Push", value: "Never" },
        { label: "Pull Worker", value: "running" },
        { label: "Push Worker", value: "inactive" },
      ],
    });

    await act(() => vi.advanceTimersByTimeAsync(3000 * 2));
    expect(statusRequests()).toBe(3);
  });

  test("a failed status fetch shows its error in the hint, with the grade of the last document", async () => {
    show();
    await act(async () => {});
    fetch.mockResolvedValue(new Response("", { status: 502, statusText: "Bad Gateway" }));
    await act(() => useAppStore.getState().fetchDrovelStatus());
    expect(screen.getByText("Sync:")).toHaveTextContent("Sync: Synced");
    expect(item("Sync").tooltip).toEqual({
      title: "Sync Status Error",
      rows: [{ label: "Error", value: "HTTP 502: Bad Gateway" }],
    });
  });

  test("a config without details has no hint; no document grades Unknown without one", async () => {
    fetch.mockImplementation(() => new Promise(() => {}));
    show("Running", { drovel: { env: { SYNC_KEY: "k" } } });
    expect(item("Config").tooltip).toBeUndefined();
    expect(screen.getByText("Sync:")).toHaveTextContent("Sync: Unknown");
    expect(item("Sync").tooltip).toBeUndefined();
  });

  test("a stopped drovel shows its last grade with (Last) and is not asked again", async () => {
    vi.useFakeTimers();
    useAppStore.setState({ drovelStatus: { ...STATUS, upstream: { status: "syncing" } } });
    show("Stopped");
    expect(screen.getByText("Sync:")).toHaveTextContent("Sync: Syncing (Last)");
    await act(() => vi.advanceTimersByTimeAsync(30_000));
    expect(statusRequests()).toBe(0);
  });

  test("the poll follows the service: it stops when drovel stops and when the card goes", async () => {
    vi.useFakeTimers();
    const view = show();
    await act(async () => {});
    expect(statusRequests()).toBe(1);
    const noop = async () => {};
    const props = { lanIp: null, onStart: noop, onStop: noop, onRestart: noop, onViewLogs: () => {} };
    view.rerender(<DrovelServiceCard service={drovel("Stopped")} {...props} />);
    await act(() => vi.advanceTimersByTimeAsync(9000));
    expect(statusRequests()).toBe(1);
    view.rerender(<DrovelServiceCard service={drovel("Running")} {...props} />);
    await act(async () => {});
    expect(statusRequests()).toBe(2);
    view.unmount();
    expect(useAppStore.getState().drovelPolling()).toBe(false);
  });

  test("Reconfigure asks first; Continue opens the set-up", async () => {
    const user = userEvent.setup();
    show();
    await user.click(screen.getByRole("button", { name: "Reconfigure" }));
    expect(screen.getByRole("alertdialog", { name: "Confirm Reconfiguration" })).toHaveTextContent(
      "This will reset your existing sync configuration. All current sync settings including your sync key, organization, and instance ID will be replaced. This action cannot be undone.",
    );
    await user.click(screen.getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();

    await user.click(screen.getByRole("button", { name: "Reconfigure" }));
    await user.click(screen.getByRole("button", { name: "Continue" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(await screen.findByRole("heading", { name: "Sign In" })).toBeInTheDocument();
  });
});
