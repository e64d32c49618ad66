import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { ErrorBoundary } from "../../src/components/ErrorBoundary";

let broken = true;
function Dashboard() {
  if (broken) throw new Error("services is undefined");
  return <p>Dashboard</p>;
}

beforeEach(() => {
  broken = true;
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

test("a failing page shows the error card, and Try Again draws it again", async () => {
  render(
    <ErrorBoundary>
      <Dashboard />
    </ErrorBoundary>,
  );
  expect(screen.getByRole("heading", { name: "Application Error" })).toBeInTheDocument();
  expect(
    screen.getByText("Something went wrong and the application crashed. This is usually temporary."),
  ).toBeInTheDocument();
  expect(screen.getByText("Error Details")).toBeInTheDocument();
  expect(screen.getByText("services is undefined")).toBeInTheDocument();
  expect(console.error).toHaveBeenCalledWith(
    "Error caught by boundary:",
    expect.objectContaining({ message: "services is undefined" }),
    expect.objectContaining({ componentStack: expect.any(String) }),
  );

  broken = false;
  await userEvent.click(screen.getByRole("button", { name: "Try Again" }));
  expect(screen.getByText("Dashboard")).toBeInTheDocument();
  expect(screen.queryByText("Application Error")).toBeNull();
});

test("a thrown non-Error is shown as text", () => {
  function Thrower(): never {
    throw "plain text";
  }
  render(
    <ErrorBoundary>
      <Thrower />
    </ErrorBoundary>,
  );
  expect(screen.getByText("plain text")).toBeInTheDocument();
});

test("Reload App reloads the page", async () => {
  const reload = vi.fn();
  vi.spyOn(window, "location", "get").mockReturnValue({ ...window.location, reload });
  render(
    <ErrorBoundary>
      <Dashboard />
    </ErrorBoundary>,
  );
  await userEvent.click(screen.getByRole("button", { name: "Reload App" }));
  expect(reload).toHaveBeenCalledOnce();
});
