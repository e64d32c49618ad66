// The interface's lint, run by ctest as ui.lint (warnings fail it too): ESLint's and
// typescript-eslint's recommended rules and the rules of hooks everywhere; the interface's own
// code also gets the rules that need its types (a promise left floating is a failure nobody
// hears of, a method handed on without its object loses `this`). The tests' fakes and stubs are
// loosely typed on purpose, so they are held to the rules without types.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "browser/", "src/api/schema.d.ts"] },
  { linterOptions: { reportUnusedDisableDirectives: "error" } },
  js.configs.recommended,
  tseslint.configs.recommended,
  reactHooks.configs.flat.recommended,
  {
    files: ["scripts/**/*.mjs"],
    languageOptions: { globals: { console: "readonly", process: "readonly" } },
  },
  {
    files: ["src/**/*.{ts,tsx}"],
    extends: [tseslint.configs.recommendedTypeChecked],
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
  },
);
