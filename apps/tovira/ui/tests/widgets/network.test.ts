import { expect, test } from "vitest";
import { isLoopbackAddress } from "../../src/lib/network";

test.each([
  ["127.0.0.1", true],
  ["127.255.0.9", true],
  ["::1", true],
  ["[::1]", true],
  ["::ffff:127.0.0.1", true],
  ["localhost", true],
  ["192.168.1.20", false],
  ["10.0.0.127", false],
  ["fd00::1", false],
  ["1127.0.0.1", false],
])("isLoopbackAddress(%j) is %j", (address, loopback) => {
  expect(isLoopbackAddress(address)).toBe(loopback);
});
