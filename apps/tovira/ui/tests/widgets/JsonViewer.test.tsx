import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { JsonViewer } from "../../src/components/JsonViewer";
import { filterJson } from "../../src/lib/filterJson";
import { hasSecretKeys, isSecretKey, maskSecrets } from "../../src/lib/secrets";

const service = {
  name: "web",
  label: "Web",
  type: "static",
  port: 8080,
  health: { url: "http://localhost:8080/health", status: "healthy" },
  restart: { attempts: 3 },
  args: ["--verbose", "--export=json"],
  tags: [],
};

function tree(): string {
  return document.querySelector(".json-viewer__tree")!.textContent ?? "";
}

describe("filterJson", () => {
  test("'port' keeps port and the entries whose values mention it", () => {
    expect(filterJson(service, "port")).toEqual({ port: 8080, args: ["--export=json"] });
  });

  test.each([
    ["case is ignored", { Name: "API" }, "name", { Name: "API" }],
    [
      "nested values are filtered",
      service,
      "8080/health",
      { health: { url: "http://localhost:8080/health" } },
    ],
    ["a key kept by name shows its whole value", service, "restart", { restart: { attempts: 3 } }],
    ["array positions are not keys", { list: ["a", "b"] }, "1", {}],
    ["nothing left gives an empty object", service, "zzz", {}],
    ["no search gives the data itself", service, "", service],
  ])("%s", (_case, data, search, expected) => {
    expect(filterJson(data, search)).toEqual(expected);
  });
});

describe("JsonViewer drawing", () => {
  test("draws keys, values by kind and commas between elements", () => {
    render(<JsonViewer data={{ s: "x", n: 1, b: true, z: null, o: {}, a: [] }} />);
    expect(tree()).toBe('{"s": "x","n": 1,"b": true,"z": null,"o": {},"a": []}');
    expect(screen.getByText('"x"')).toHaveClass("json-string");
    expect(screen.getByText("1")).toHaveClass("json-number");
    expect(screen.getByText("true")).toHaveClass("json-boolean");
    expect(screen.getByText("null")).toHaveClass("json-null");
  });

  test("opens the top three levels and summarises the deeper ones", () => {
    render(<JsonViewer data={{ a: { b: { c: { d: 1, e: 2 }, list: [1, 2, 3] } } }} />);
    expect(tree()).toContain('"c": {2 keys}');
    expect(tree()).toContain('"list": [3 items]');
    expect(screen.getAllByRole("button", { name: "Collapse" })).toHaveLength(3);
  });

  test("a toggle collapses and expands its node", async () => {
    const user = userEvent.setup();
    render(<JsonViewer data={{ a: { b: 1, c: 2 } }} />);
    const [, inner] = screen.getAllByRole("button", { name: "Collapse" });
    await user.click(inner);
    expect(tree()).toBe('{"a": {2 keys}}');
    await user.click(screen.getByRole("button", { name: "Expand" }));
    expect(tree()).toBe('{"a": {"b": 1,"c": 2}}');
  });

  test("without expansion by default only summaries show", () => {
    render(<JsonViewer data={[{ a: 1 }, 2]} defaultExpanded={false} />);
    expect(tree()).toBe("[2 items]");
  });

  test("the search filters the drawn tree", () => {
    render(<JsonViewer data={service} searchText="port" />);
    expect(tree()).toBe('{"port": 8080,"args": ["--export=json"]}');
  });
});

describe("secrets", () => {
  test.each([
    ["api_key", true],
    ["clientSecret", true],
    ["AUTH_TOKEN", true],
    ["db_password", true],
    ["SYNC_KEY", true],
    ["ENC_BILLING_ITEMS", true],
    ["enc_medical_records", true],
    ["encoding", false],
    ["port", false],
    ["name", false],
  ])("isSecretKey(%s) is %s", (key, expected) => {
    expect(isSecretKey(key)).toBe(expected);
  });

  test("maskSecrets masks every primitive below a secret key and copies the rest", () => {
    const data = {
      env: { SYNC_KEY: "abc", PORT: "80", API_TOKEN: null },
      secrets: { db: "pw", n: [1] },
      tags: ["x"],
    };
    const masked = maskSecrets(data);
    expect(masked).toEqual({
      env: { SYNC_KEY: "••••••••", PORT: "80", API_TOKEN: null },
      secrets: { db: "••••••••", n: ["••••••••"] },
      tags: ["x"],
    });
    expect(data.env.SYNC_KEY).toBe("abc");
    expect(hasSecretKeys(data)).toBe(true);
    expect(hasSecretKeys(service)).toBe(false);
  });

  const record = {
    name: "drovel",
    env: { SYNC_KEY: "s3cr3t-value", ENC_PERSONAL_DETAILS: "k2", MODE: "prod" },
  };

  test("secret values are hidden until revealed, and hidden again", async () => {
    const user = userEvent.setup();
    render(<JsonViewer data={record} />);
    expect(tree()).not.toContain("s3cr3t-value");
    expect(tree()).toContain('"SYNC_KEY": ••••••••');
    expect(tree()).toContain('"MODE": "prod"');

    const toggle = screen.getByRole("button", { name: "Show secrets" });
    expect(toggle).toHaveAttribute("aria-pressed", "false");
    await user.click(toggle);
    expect(tree()).toContain('"SYNC_KEY": "s3cr3t-value"');
    expect(tree()).toContain('"ENC_PERSONAL_DETAILS": "k2"');

    await user.click(screen.getByRole("button", { name: "Hide secrets" }));
    expect(tree()).not.toContain("s3cr3t-value");
  });

  test("a search cannot find a hidden value", async () => {
    const user = userEvent.setup();
    render(<JsonViewer data={record} searchText="s3cr3t" />);
    expect(tree()).toBe("{}");
    await user.click(screen.getByRole("button", { name: "Show secrets" }));
    expect(tree()).toBe('{"env": {"SYNC_KEY": "s3cr3t-value"}}');
  });

  test("no toggle without secret keys", () => {
    const { container } = render(<JsonViewer data={service} />);
    expect(within(container).queryByRole("button", { name: /secrets/ })).toBeNull();
  });
});
