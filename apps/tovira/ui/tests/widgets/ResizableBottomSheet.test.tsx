import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { ResizableBottomSheet } from "../../src/components/ResizableBottomSheet";

// jsdom's window is 768 px high: 7.68 px per percent.
const PX_PER_PERCENT = window.innerHeight / 100;

function Harness({ onOpenChange }: { onOpenChange?: (open: boolean) => void }) {
  const [open, setOpen] = useState(true);
  const change = (next: boolean) => {
    setOpen(next);
    onOpenChange?.(next);
  };
  return (
    <>
      <button onClick={() => setOpen(true)}>Reopen</button>
      <ResizableBottomSheet
        open={open}
        onOpenChange={change}
        title="Raw Manifest JSON"
        defaultHeight={65}
        minHeight={25}
        maxHeight={90}
      >
        <p>body</p>
      </ResizableBottomSheet>
    </>
  );
}

const sheet = () => screen.getByRole("dialog");
const handle = () => screen.getByRole("separator", { name: "Resize" });

function drag(fromY: number, toY: number, release = true) {
  fireEvent.mouseDown(handle(), { button: 0, clientY: fromY });
  fireEvent.mouseMove(document, { clientY: toY });
  if (release) fireEvent.mouseUp(document, { clientY: toY });
}

test("opens at its default height with title, content and close control", async () => {
  const onOpenChange = vi.fn();
  render(<Harness onOpenChange={onOpenChange} />);
  expect(sheet()).toHaveStyle({ height: "65vh" });
  expect(screen.getByRole("heading", { name: "Raw Manifest JSON" })).toBeInTheDocument();
  expect(screen.getByText("body")).toBeInTheDocument();
  await userEvent.click(screen.getByRole("button", { name: "Close" }));
  expect(onOpenChange).toHaveBeenCalledWith(false);
  expect(screen.queryByRole("dialog")).toBeNull();
});

test.each([
  ["upward grows it", 500, 500 - 10 * PX_PER_PERCENT, "75vh"],
  ["downward shrinks it", 500, 500 + 20 * PX_PER_PERCENT, "45vh"],
  ["not above the maximum", 700, 0, "90vh"],
  ["not below the minimum", 0, 700, "25vh"],
])("dragging %s", (_case, fromY, toY, height) => {
  render(<Harness />);
  drag(fromY, toY);
  expect(sheet()).toHaveStyle({ height });
});

test("a drag measures from the height at its start and ends on release", () => {
  render(<Harness />);
  drag(500, 500 - 10 * PX_PER_PERCENT);
  drag(500, 500 - 5 * PX_PER_PERCENT, false);
  expect(sheet()).toHaveStyle({ height: "80vh" });
  expect(document.body.style.cursor).toBe("ns-resize");

  fireEvent.mouseUp(document);
  fireEvent.mouseMove(document, { clientY: 0 });
  expect(sheet()).toHaveStyle({ height: "80vh" });
  expect(document.body.style.cursor).toBe("");
});

test("reopening returns to the default height", async () => {
  render(<Harness />);
  drag(500, 500 - 10 * PX_PER_PERCENT);
  await userEvent.click(screen.getByRole("button", { name: "Close" }));
  await userEvent.click(screen.getByRole("button", { name: "Reopen" }));
  expect(sheet()).toHaveStyle({ height: "65vh" });
});

test("closing mid-drag releases the drag", async () => {
  render(<Harness />);
  drag(500, 400, false);
  fireEvent.keyDown(sheet(), { key: "Escape" });
  expect(screen.queryByRole("dialog")).toBeNull();
  expect(document.body.style.cursor).toBe("");
});
