import { fireEvent, render } from "@testing-library/react";
import { expect, test, vi } from "vitest";

vi.mock("../../src/config", () => import("./fakeConfig"));
import { OrganizationPicture } from "../../src/components/DrovelSetupDialog";

test.each([
  ["an https picture", "https://cdn.example.test/a.png", true],
  ["an http picture, which the window would refuse", "http://cdn.example.test/a.png", false],
  ["no picture", null, false],
  ["a script address", "javascript:alert(1)", false],
])("%s", (_, url, shown) => {
  const { container } = render(<OrganizationPicture url={url} />);
  expect(container.querySelector("img") !== null).toBe(shown);
  expect(container.querySelector(".drovel-org-picture--none") !== null).toBe(!shown);
});

test("a picture that cannot be loaded gives way to the building", () => {
  const { container } = render(<OrganizationPicture url="https://cdn.example.test/gone.png" />);
  fireEvent.error(container.querySelector("img")!);
  expect(container.querySelector("img")).toBeNull();
  expect(container.querySelector(".drovel-org-picture--none")).not.toBeNull();
});
