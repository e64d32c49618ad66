import { expect, test } from "vitest";
import { deriveSyncServerUrl } from "../../src/drovel/syncServer";

test.each([
  ["https://example.com", "https://sync.example.com"],
  ["https://api.example.com", "https://sync.example.com"],
  ["https://api.eu.example.com", "https://sync.eu.example.com"],
  ["https://api.example.com:8443/v1/auth?x=1", "https://sync.example.com:8443"],
  ["http://example.test:8080/", "http://sync.example.test:8080"],
  ["https://example.com:443", "https://sync.example.com"],
  ["http://localhost:3000", "http://localhost:3000"],
  ["http://127.0.0.1:3000", "http://127.0.0.1:3000"],
  ["not a url", "not a url"],
  ["", ""],
])("%s → %s", (api, sync) => {
  expect(deriveSyncServerUrl(api)).toBe(sync);
});
