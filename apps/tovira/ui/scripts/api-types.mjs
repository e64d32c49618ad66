// The client's types come from the API's own document: src/api/schema.d.ts is what
// openapi-typescript makes of the text that `openapi_document` prints (the same text GET
// /api/openapi.json serves). The file is kept in the tree so that the interface builds without
// the service; this script writes it, or checks that it is still what the document gives.
//
//   node scripts/api-types.mjs --document build/dev/services/kelvane/tests/openapi_document --write
//   node scripts/api-types.mjs --document PROGRAM --check      (ctest ui.api_types)
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.dirname(here);
const schemaFile = path.join(ui, "src/api/schema.d.ts");
const generator = path.join(ui, "../../../node_modules/openapi-typescript/bin/cli.js");

const { values: args } = parseArgs({
  options: {
    document: { type: "string" },
    write: { type: "boolean", default: false },
    check: { type: "boolean", default: false },
  },
});
if (!args.document || args.write === args.check) {
  console.error("usage: api-types.mjs --document PROGRAM (--write | --check)");
  process.exit(2);
}

function run(program, argv) {
  const result = spawnSync(program, argv, { encoding: "utf8", maxBuffer: 64 * 1024 * 1024 });
  if (result.error) throw result.error;
  if (result.status !== 0) {
    throw new Error(`${path.basename(program)} failed (${result.status}): ${result.stderr}`);
  }
  return result.stdout;
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), "tovira-api-types-"));
let generated;
try {
  const document = path.join(scratch, "openapi.json");
  fs.writeFileSync(document, run(path.resolve(args.document), []));
  const output = path.join(scratch, "schema.d.ts");
  run(process.execPath, [generator, document, "--output", output, "--silent"]);
  generated = fs.readFileSync(output, "utf8");
} finally {
  fs.rmSync(scratch, { recursive: true, force: true });
}

if (args.write) {
  fs.writeFileSync(schemaFile, generated);
  console.log(`wrote ${path.relative(process.cwd(), schemaFile)}`);
  process.exit(0);
}
const kept = fs.existsSync(schemaFile) ? fs.readFileSync(schemaFile, "utf8") : "";
if (kept !== generated) {
  const keptLines = kept.split("\n");
  const newLines = generated.split("\n");
  const at = newLines.findIndex((line, i) => line !== keptLines[i]);
  console.error(
    `src/api/schema.d.ts is not what the API's document gives (first difference at line ${at + 1}:\n` +
      `  kept:      ${keptLines[at] ?? "(end of file)"}\n  document:  ${newLines[at] ?? "(end of file)"})\n` +
      "Write it again with `npm run api-types` in apps/tovira/ui, then fix what tsc finds.",
  );
  process.exit(1);
}
console.log("src/api/schema.d.ts is what the API's document gives");
