// Every answer that the end-to-end tests get from a real kelvane, validated against the API
// document: the status must be one the operation documents, a documented body must be JSON
// that its schema (ajv, JSON Schema 2020-12) accepts, and an answer documented without a body
// must have none.
//
//   node recorded_answers.mjs --document build/dev/services/kelvane/tests/openapi_document \
//        --e2e build/dev/services/kelvane/tests/test_e2e --artifacts DIR
//   node recorded_answers.mjs --document ... --exchanges DIR/exchanges.jsonl   # checks only
//
// The e2e program runs once with KELVANE_RECORD_RESPONSES=DIR/exchanges.jsonl (one JSON line per
// exchange, written by tests/support/http_test_client); requests to paths the document does not
// describe (the document itself, the reference page, unknown routes) are counted and left alone.
// Where the API knowingly differs from the document, the difference is listed in `known` below
// with its reason; any other difference fails, so a new one is seen the day it appears. A known
// difference that no answer showed is only reported.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, "../../../../node_modules");
const { default: Ajv2020 } = await import(path.join(modules, "ajv/dist/2020.js"));
const { default: addFormats } = await import(path.join(modules, "ajv-formats/dist/index.js"));

// Differences between the document and the answers, by key, with the reason each is accepted.
const readers =
  "the route's readers refuse a malformed request themselves, before the handler; the " +
  "document describes the handlers' answers only";
const probes = "the probes answer one line of plain text, which the document does not describe";
const known = new Map([
  [
    "servers: http://localhost:8080",
    "the document names the upstream development port; kelvane serves 127.0.0.1:7333",
  ],
  [
    "servers: http://0.0.0.0:8080",
    "the document names an all-interfaces server; the API listens on loopback only",
  ],
  [
    "POST /api/manifest 201: status not documented",
    "a manifest whose version is new answers 201 Created; the document gives 200 only",
  ],
  ["GET /livez 200: a body where none is documented", probes],
  ["GET /livez 503: a body where none is documented", probes],
  ["GET /readyz 200: a body where none is documented", probes],
  ["GET /readyz 503: a body where none is documented", probes],
  ["POST /api/manifest 415: status not documented", readers],
  ["POST /api/services/overrides 400: content type text/plain; charset=utf-8", readers],
  ["POST /api/services/overrides 413: status not documented", readers],
  ["POST /api/services/overrides 415: status not documented", readers],
  ["POST /api/services/overrides 422: status not documented", readers],
  ["POST /api/services/{name}/stop 400: status not documented", readers],
  ["GET /api/services/{name}/logs 400: status not documented", readers],
]);

const { values: args } = parseArgs({
  options: {
    document: { type: "string" },
    e2e: { type: "string" },
    artifacts: { type: "string" },
    exchanges: { type: "string" },
  },
});
if (!args.document || !(args.exchanges || (args.e2e && args.artifacts))) {
  console.error(
    "usage: recorded_answers.mjs --document PROGRAM (--e2e PROGRAM --artifacts DIR | --exchanges FILE)",
  );
  process.exit(2);
}

function run(program, options = {}) {
  const result = spawnSync(program, [], { encoding: "utf8", maxBuffer: 1 << 28, ...options });
  if (result.error) throw result.error;
  return result;
}

const documentRun = run(args.document);
if (documentRun.status !== 0) {
  console.error(`${args.document} failed: ${documentRun.stderr}`);
  process.exit(1);
}
const doc = JSON.parse(documentRun.stdout);

// Runs the end-to-end tests with recording on; returns the file the exchanges went to.
function recordExchanges() {
  fs.mkdirSync(args.artifacts, { recursive: true });
  const file = path.join(args.artifacts, "exchanges.jsonl");
  fs.rmSync(file, { force: true });
  const log = path.join(args.artifacts, "e2e.log");
  const e2e = run(args.e2e, {
    env: { ...process.env, KELVANE_RECORD_RESPONSES: file },
    stdio: ["ignore", fs.openSync(log, "w"), "inherit"],
  });
  if (e2e.status !== 0) {
    console.error(`the end-to-end tests failed (exit ${e2e.status}, log in ${log})`);
    process.exit(1);
  }
  return file;
}

const recordFile = args.exchanges ?? recordExchanges();
const exchanges = fs.existsSync(recordFile)
  ? fs.readFileSync(recordFile, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l))
  : [];
if (exchanges.length === 0) {
  console.error(`no exchange was recorded in ${recordFile}`);
  process.exit(1);
}

// OpenAPI 3.1 schemas are JSON Schema 2020-12. The document is the root of the references
// ("#/components/schemas/X"); its other members are not schema keywords, hence strict off.
const ajv = new Ajv2020({ strict: false, allErrors: false });
addFormats(ajv);
ajv.addFormat("int32", {
  type: "number",
  validate: (n) => Number.isInteger(n) && n >= -(2 ** 31) && n < 2 ** 31,
});
ajv.addFormat("float", { type: "number", validate: () => true });
const documentId = "kelvane:openapi.json";
ajv.addSchema({ ...doc, $id: documentId });
const validators = new Map();
function validatorFor(schema) {
  const ref = schema.$ref ?? "";
  if (!validators.has(ref)) validators.set(ref, ajv.compile({ $ref: `${documentId}${ref}` }));
  return validators.get(ref);
}

// Literal paths first, so "/api/services/overrides" is not taken for "/api/services/{name}".
const templates = Object.keys(doc.paths)
  .map((template) => ({
    template,
    literal: !template.includes("{"),
    pattern: new RegExp(`^${template.replace(/\{[^}]+\}/g, "[^/]+")}$`),
  }))
  .sort((a, b) => Number(b.literal) - Number(a.literal));

const differences = new Map(); // key -> first example
function differ(key, example) {
  if (!differences.has(key)) differences.set(key, example);
}

for (const server of doc.servers) {
  if (server.url !== "http://127.0.0.1:7333") differ(`servers: ${server.url}`, server.url);
}

let checked = 0;
let outside = 0;
let validated = 0;
for (const x of exchanges) {
  const requestPath = x.target.split("?")[0];
  const method = x.method.toLowerCase();
  const match = templates.find((t) => t.pattern.test(requestPath) && doc.paths[t.template][method]);
  if (!match) {
    outside += 1;
    continue;
  }
  checked += 1;
  const where = `${x.method} ${match.template} ${x.status}`;
  const example = `${x.method} ${x.target} -> ${x.status} ${x.content_type} ${x.body.slice(0, 300)}`;
  const response = doc.paths[match.template][method].responses[String(x.status)];
  if (!response) {
    differ(`${where}: status not documented`, example);
    continue;
  }
  if (!response.content) {
    if (x.body !== "") differ(`${where}: a body where none is documented`, example);
    continue;
  }
  if (!x.content_type.startsWith("application/json")) {
    differ(`${where}: content type ${x.content_type}`, example);
    continue;
  }
  let body;
  try {
    body = JSON.parse(x.body);
  } catch {
    differ(`${where}: body is not JSON`, example);
    continue;
  }
  const validate = validatorFor(response.content["application/json"].schema);
  validated += 1;
  if (!validate(body)) {
    const e = validate.errors[0];
    differ(`${where}: ${e.schemaPath} ${e.message}`, `${example}\n    at ${e.instancePath}`);
  }
}

const unexpected = [...differences].filter(([key]) => !known.has(key));
for (const [key, why] of known) {
  console.log(`${differences.has(key) ? "known" : "not seen"}: ${key} (${why})`);
}
for (const [key, example] of unexpected) {
  console.log(`FAIL: ${key}\n    e.g. ${example}`);
}
console.log(
  `${exchanges.length} exchanges recorded, ${checked} checked against the document ` +
    `(${validated} bodies validated against their schema), ${outside} outside it`,
);
console.log(`${unexpected.length} new differences, ${differences.size - unexpected.length} known`);
process.exit(unexpected.length === 0 ? 0 : 1);
