/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The interface's build-time settings come from the environment of the build (CMake passes its
// cache variables); the source holds none of their values. Tests run with fixed stand-ins.
const settings = ["TOVIRA_UI_API_URL", "TOVIRA_UI_MANIFEST_HOST", "TOVIRA_UI_BACKEND_URL"] as const;

const testSettings: Record<string, string> = {
  TOVIRA_UI_API_URL: "http://localhost:7333",
  TOVIRA_UI_MANIFEST_HOST: "https://downloads.test",
  TOVIRA_UI_BACKEND_URL: "https://api.example.test",
  TOVIRA_UI_FIELD_ENCRYPTION_KEY: "",
};

export default defineConfig(({ command, mode }) => {
  if (command === "build") {
    const missing = settings.filter((name) => process.env[name] === undefined);
    if (missing.length > 0) {
      throw new Error(`the web interface's build needs the settings ${missing.join(", ")}`);
    }
    // The key is a secret of the installation's builder: given or not, never a default here.
    process.env.TOVIRA_UI_FIELD_ENCRYPTION_KEY ??= "";
  }
  return {
    plugins: [react()],
    envPrefix: "TOVIRA_UI_",
    base: "/",
    build: {
      outDir: process.env.TOVIRA_UI_OUT_DIR ?? "dist",
      emptyOutDir: true,
      sourcemap: false,
    },
    test: {
      environment: "jsdom",
      globals: true,
      setupFiles: ["tests/setup.ts"],
      include: ["tests/**/*.test.{ts,tsx}"],
      // The suite runs beside the rest of `make test` on a loaded machine: the bounds are for
      // a test that hangs, not for one that is slow.
      testTimeout: 30_000,
      hookTimeout: 30_000,
      env: mode === "test" ? testSettings : {},
    },
  };
});
