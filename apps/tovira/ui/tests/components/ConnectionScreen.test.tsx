import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import { ConnectionScreen, type ConnectionScreenProps } from "../../src/components/ConnectionScreen";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const props = (over: Partial<ConnectionScreenProps>): ConnectionScreenProps => ({
  retryCount: 0,
  maxRetries: 5,
  nextRetryIn: 0,
  lastError: null,
  onRetry: () => {},
  ...over,
});

test.each([
  [
    {},
    [
      "Starting Tovira",
      "Connecting to orchestrator services...",
      "Please wait while services initialize",
      "Retry Now",
    ],
    ["Attempt"],
  ],
  [
    { retryCount: 1, nextRetryIn: 1, lastError: "Network error" },
    ["Attempt 1 of 5", "Retrying in 1 second...", "Last error: Network error", "Retrying..."],
    ["Please wait"],
  ],
  [{ retryCount: 3, nextRetryIn: 4 }, ["Attempt 3 of 5", "Retrying in 4 seconds..."], ["Last error"]],
  [{ lastError: "Network error" }, ["Starting Tovira"], ["Last error"]],
  [
    { retryCount: 5, nextRetryIn: 16, lastError: "Network error" },
    [
      "Service Unavailable",
      "Unable to connect to Tovira services after multiple attempts",
      "Error details:",
      "Network error",
      "• No firewall blocking connections",
      "Try Again",
    ],
    ["Retrying in"],
  ],
  [
    { initializing: true, retryCount: 2, nextRetryIn: 3, lastError: "x" },
    [
      "Initializing Tovira",
      "Loading default configuration...",
      "Setting up your workspace for the first time",
    ],
    ["Attempt", "Retrying in", "Last error"],
  ],
])("%o shows its texts", (over, shown, hidden) => {
  const { container } = render(<ConnectionScreen {...props(over)} />);
  const text = container.textContent ?? "";
  for (const t of shown) expect(text).toContain(t);
  for (const t of hidden) expect(text).not.toContain(t);
});

test("the card counts down by itself and enables its button at the end", () => {
  const onRetry = vi.fn();
  render(<ConnectionScreen {...props({ retryCount: 2, nextRetryIn: 2, onRetry })} />);
  expect(screen.getByRole("button", { name: "Retrying..." })).toBeDisabled();
  act(() => vi.advanceTimersByTime(1000));
  expect(screen.getByText("Retrying in 1 second...")).toBeInTheDocument();
  act(() => vi.advanceTimersByTime(1000));
  const button = screen.getByRole("button", { name: "Retry Now" });
  expect(button).toBeEnabled();
  button.click();
  expect(onRetry).toHaveBeenCalledOnce();
});

test("a failed set-up shows its reason and a way to the settings, beside the initialising texts", () => {
  const onOpenSettings = vi.fn();
  render(
    <ConnectionScreen
      {...props({
        initializing: true,
        setupError: "Failed to set manifest from URL: host not found",
        onOpenSettings,
      })}
    />,
  );
  expect(screen.getByText("Initializing Tovira")).toBeInTheDocument();
  expect(screen.getByText("Setup failed:")).toBeInTheDocument();
  expect(screen.getByText("Failed to set manifest from URL: host not found")).toBeInTheDocument();
  expect(screen.getByRole("button", { name: "Retry Now" })).toBeEnabled();
  screen.getByRole("button", { name: "Open Settings" }).click();
  expect(onOpenSettings).toHaveBeenCalledOnce();
});

test("the connecting forms offer no settings: without an API they could do nothing", () => {
  render(<ConnectionScreen {...props({ retryCount: 1, setupError: "x", onOpenSettings: () => {} })} />);
  expect(screen.queryByRole("button", { name: "Open Settings" })).toBeNull();
  expect(screen.queryByText("Setup failed:")).toBeNull();
});
