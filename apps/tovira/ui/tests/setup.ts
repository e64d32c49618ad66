import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// findBy and waitFor wait this long before they give up (the default second is short on a
// loaded machine).
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => cleanup());
