import { render, screen } from "@testing-library/react";
import { App } from "../src/App";

test("renders", () => {
  render(<App />);
  expect(screen.getByText("Tovira")).toBeInTheDocument();
});
