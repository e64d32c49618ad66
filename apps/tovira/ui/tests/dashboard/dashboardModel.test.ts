import type { ServiceInstance, ServiceState } from "../../src/api/types";
import {
  counted,
  manifestHost,
  summarize,
  visibleServices,
  type ServiceFilter,
} from "../../src/pages/dashboardModel";

interface Fixture {
  type?: "binary" | "static";
  state?: ServiceState;
  health?: "healthy" | "unhealthy" | "unknown";
  label?: string;
  description?: string | null;
  nextCheck?: string | null;
  nextEligible?: string | null;
}

function svc(name: string, f: Fixture = {}): ServiceInstance {
  const health =
    f.health === "unhealthy"
      ? { status: "unhealthy" as const, status_reason: "refused" }
      : { status: f.health ?? ("unknown" as const) };
  return {
    name,
    label: f.label ?? name.toUpperCase(),
    description: f.description ?? null,
    source: "https://archives.test/x.tar.gz",
    ...(f.type === "static" ? { type: "static", port: 8080 } : { type: "binary" }),
    status: {
      state: f.state ?? "Running",
      health: { ...health, consecutive_failures: 0, next_check: f.nextCheck ?? null },
      restart: { count: 0, consecutive_failures: 0, next_eligible: f.nextEligible ?? null },
    },
  } as ServiceInstance;
}

const fleet = [
  svc("worker", { state: "Failed", health: "unhealthy" }),
  svc("portal", { type: "static", health: "healthy", label: "Web", description: "Patient Portal frontend" }),
  svc("api", { health: "healthy", label: "API Server" }),
  svc("admin", { type: "static", state: "Stopped" }),
  svc("boot", { state: "Starting" }),
];

describe("visibleServices", () => {
  test.each<[string, string, ServiceFilter, string[]]>([
    ["all, static first then by name", "", "all", ["admin", "portal", "api", "boot", "worker"]],
    ["a lower-case search finds a capitalised description", "portal frontend", "all", ["portal"]],
    ["search looks at the label", "server", "all", ["api"]],
    ["search looks at the name", "WORK", "all", ["worker"]],
    ["a search that matches nothing", "zzz", "all", []],
    ["the Unhealthy filter keeps the unhealthy service", "", "unhealthy", ["worker"]],
    ["the Healthy filter leaves the unhealthy one out", "", "healthy", ["portal", "api"]],
    ["a state filter compares the state in lower case", "", "starting", ["boot"]],
    ["stopped", "", "stopped", ["admin"]],
    ["running", "", "running", ["portal", "api"]],
    ["static", "", "static", ["admin", "portal"]],
    ["binary", "", "binary", ["api", "boot", "worker"]],
    ["search and filter together", "a", "binary", ["api"]],
  ])("%s", (_case, search, filter, names) => {
    expect(visibleServices(fleet, search, filter).map((s) => s.name)).toEqual(names);
  });

  test("two static and two binary services: static first, each pair by name", () => {
    const mixed = [
      svc("zeta"),
      svc("web", { type: "static" }),
      svc("alpha"),
      svc("docs", { type: "static" }),
    ];
    expect(visibleServices(mixed, "", "all").map((s) => s.name)).toEqual(["docs", "web", "alpha", "zeta"]);
    expect(mixed.map((s) => s.name)).toEqual(["zeta", "web", "alpha", "docs"]);
  });
});

describe("summarize", () => {
  test("counts by state and health; an unhealthy service is not healthy", () => {
    expect(summarize(fleet)).toEqual({
      total: 5,
      running: 2,
      failed: 1,
      healthy: 2,
      nextHealthCheck: null,
      pendingRestarts: 0,
      nextRestart: null,
    });
  });

  test.each([
    [
      "the earliest of several",
      ["2026-12-26T12:05:00Z", "2026-12-26T12:01:00Z", "2026-12-26T12:03:00Z"],
      "2026-12-26T12:01:00Z",
    ],
    // As text ".5Z" sorts before "Z"; as instants the whole second comes first.
    [
      "a fraction later in the same second",
      ["2026-12-26T12:00:00.5Z", "2026-12-26T12:00:00Z"],
      "2026-12-26T12:00:00Z",
    ],
    ["an unreadable time loses", ["soon", "2026-12-26T12:00:00Z"], "2026-12-26T12:00:00Z"],
  ])("next health check and next restart: %s", (_case, times, earliest) => {
    const withChecks = times.map((t, i) => svc(`s${i}`, { nextCheck: t, nextEligible: t }));
    const summary = summarize([...withChecks, svc("none")]);
    expect(summary.nextHealthCheck).toBe(earliest);
    expect(summary.nextRestart).toBe(earliest);
    expect(summary.pendingRestarts).toBe(times.length);
  });
});

test.each([
  ["https://downloads.test/kelvane/tovira.json", "downloads.test"],
  ["http://10.0.0.5:8080/m.json", "10.0.0.5:8080"],
  ["/home/me/manifest.json", null],
  ["C:\\manifests\\m.json", null],
  [null, null],
  ["", null],
])("manifestHost(%j) is %j", (source, host) => {
  expect(manifestHost(source)).toBe(host);
});

test.each([
  [1, "1 service"],
  [2, "2 services"],
])("counted(%i)", (count, text) => {
  expect(counted(count, "service")).toBe(text);
});
