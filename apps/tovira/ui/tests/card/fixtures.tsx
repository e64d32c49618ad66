import userEvent from "@testing-library/user-event";
import { screen, within } from "@testing-library/react";
import type { ComponentProps } from "react";
import type { ServiceInstance, ServiceStatus } from "../../src/api/types";
import type { ServiceCard } from "../../src/components/ServiceCard";

// jsdom lacks what Radix's menus and positioning reach for.
export function stubRadixDom() {
  Element.prototype.hasPointerCapture ??= () => false;
  Element.prototype.releasePointerCapture ??= () => {};
  Element.prototype.scrollIntoView ??= () => {};
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
}

export type ServiceOver = Partial<Omit<ServiceInstance, "status">> & { status?: Partial<ServiceStatus> };

// A binary service "api" ("API"), stopped, with nothing else known unless given.
export function makeService({ status, ...over }: ServiceOver = {}): ServiceInstance {
  return {
    name: "api",
    label: "API",
    type: "binary",
    source: "https://downloads.test/api.tar.gz",
    ...over,
    status: {
      state: "Stopped",
      health: { status: "unknown", consecutive_failures: 0 },
      restart: { count: 0, consecutive_failures: 0 },
      ...status,
    },
  } as ServiceInstance;
}

export type CardProps = ComponentProps<typeof ServiceCard>;

// A card's inputs with the LAN address known and callbacks that succeed.
export function cardProps(service: ServiceInstance, extra: Partial<CardProps> = {}): CardProps {
  return {
    service,
    lanIp: "192.168.1.20",
    onStart: vi.fn(async () => {}),
    onStop: vi.fn(async () => {}),
    onRestart: vi.fn(async () => {}),
    onViewLogs: vi.fn(),
    ...extra,
  };
}

export const card = (name: string) => document.querySelector<HTMLElement>(`[data-service="${name}"]`)!;

export async function openMenu(user: ReturnType<typeof userEvent.setup>, name: string) {
  await user.click(within(card(name)).getByRole("button", { name: "Service actions" }));
  return screen.getByRole("menu");
}
