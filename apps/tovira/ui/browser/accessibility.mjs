// The accessibility pass of the browser tests: axe-core (through @axe-core/playwright) over every
// page the tests open, in the states they leave it in. A violation that axe rates serious or
// critical fails the test that showed it; the lesser ones are not reported.
//
// The harness checks each page as its test takes a screenshot and just before its context
// closes; `afterEach` then fails the test with what was found, so the test's own failure (if
// any) is never hidden behind this one. A page whose clock the test holds runs none of axe's
// timers, so such a page is checked at the end only, with its clock let go.
import path from "node:path";
import { afterEach } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const { AxeBuilder } = await import(
  path.join(here, "../../../../node_modules/@axe-core/playwright/dist/index.mjs")
);

const FAILING_IMPACTS = new Set(["serious", "critical"]);
// A page stuck in the middle of its work must not hold the test for ever.
const CHECK_TIMEOUT_MS = 20_000;
// How long a fade or a slide may take to end before the colours are read.
const SETTLE_TIMEOUT_MS = 2_000;

// The findings of the running test; the same one seen twice is told once.
let found = new Set();

function describe(violation, where) {
  const targets = violation.nodes
    .slice(0, 5)
    .map((node) => `    ${node.target.join(" ")}: ${node.failureSummary}`);
  return `${where}: [${violation.impact}] ${violation.id}: ${violation.help}\n${targets.join("\n")}`;
}

// Runs axe over `page` as it is now and keeps its serious and critical findings for the test.
export async function checkAccessibility(page, where) {
  if (page.isClosed()) return;
  const label = `${where} (${new URL(page.url()).pathname})`;
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(
      () => reject(new Error(`the accessibility check of ${label} did not end`)),
      CHECK_TIMEOUT_MS,
    );
  });
  try {
    // Half-way through a fade, a text has only part of its contrast: the check reads the
    // colours once the finite animations (not the spinners) have ended.
    await page.evaluate(
      (timeout) =>
        Promise.race([
          Promise.all(
            document
              .getAnimations()
              .filter(
                (a) => a.playState === "running" && a.effect?.getComputedTiming().iterations !== Infinity,
              )
              .map((a) => a.finished.catch(() => {})),
          ),
          new Promise((resolve) => setTimeout(resolve, timeout)),
        ]),
      SETTLE_TIMEOUT_MS,
    );
    const results = await Promise.race([new AxeBuilder({ page }).analyze(), late]);
    for (const violation of results.violations) {
      if (FAILING_IMPACTS.has(violation.impact)) found.add(describe(violation, label));
    }
  } finally {
    clearTimeout(timer);
  }
}

afterEach(() => {
  const failures = [...found];
  found = new Set();
  if (failures.length > 0) {
    throw new Error(`accessibility violations (serious or critical):\n${failures.join("\n")}`);
  }
});
