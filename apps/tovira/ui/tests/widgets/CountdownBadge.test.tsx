import { act, render } from "@testing-library/react";
import { CountdownBadge } from "../../src/components/CountdownBadge";

const NOW = Date.parse("2026-03-01T12:00:00Z");
const inSeconds = (seconds: number) => new Date(NOW + seconds * 1000).toISOString();

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

function badge(): HTMLElement {
  return document.querySelector(".countdown-badge") as HTMLElement;
}

test.each([
  ["overdue", -5, "secondary", "red", "destructive", "5s overdue"],
  ["under a minute", 45, "secondary", "orange", "destructive", "45s"],
  ["under five minutes", 200, "default", "yellow", "secondary", "3m 20s"],
  ["later", 600, "secondary", "blue", "secondary", "10m"],
] as const)("%s: tone and variant", (_case, seconds, given, tone, variant, text) => {
  render(<CountdownBadge target={inSeconds(seconds)} variant={given} />);
  expect(badge()).toHaveClass(`countdown-badge--${tone}`);
  expect(badge()).toHaveAttribute("data-variant", variant);
  expect(badge()).toHaveTextContent(text);
});

test("the default variant is outline", () => {
  render(<CountdownBadge target={inSeconds(600)} />);
  expect(badge()).toHaveAttribute("data-variant", "outline");
});

test.each([
  ["no target", null],
  ["an unreadable target", "not a date"],
])("hidden with %s", (_case, target) => {
  const { container } = render(<CountdownBadge target={target} />);
  expect(container).toBeEmptyDOMElement();
});

test("counts down every second and turns urgent, then overdue", () => {
  render(<CountdownBadge target={inSeconds(61)} showIcon />);
  expect(badge()).toHaveTextContent(/^1m 1s$/);
  expect(badge().querySelector("svg[data-icon=timer]")).not.toBeNull();
  expect(badge()).toHaveClass("countdown-badge--yellow");

  act(() => vi.advanceTimersByTime(2000));
  expect(badge()).toHaveTextContent("59s");
  expect(badge()).toHaveClass("countdown-badge--orange");

  act(() => vi.advanceTimersByTime(62_000));
  expect(badge()).toHaveTextContent(/^3s overdue$/);
  expect(badge().querySelector("svg[data-icon=overdue]")).not.toBeNull();
  expect(badge()).toHaveClass("countdown-badge--red");
});

test("follows a new target and stops ticking once unmounted", () => {
  const { rerender, unmount } = render(<CountdownBadge target={inSeconds(600)} />);
  rerender(<CountdownBadge target={inSeconds(30)} />);
  expect(badge()).toHaveTextContent("30s");
  unmount();
  expect(vi.getTimerCount()).toBe(0);
});
