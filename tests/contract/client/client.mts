// A client of docs/openapi.yaml written as a caller would write it: its
// types generated from the contract (openapi-typescript, into api.ts beside
// this file), its calls made with openapi-fetch, every method asked at both
// levels. Each reply it gets is also handed to the contract's checker.
//
// Usage: node client.mjs CHECKER CONTRACT CONTRACT_JSON PHASE ANONYMOUS_URL OPERATOR_URL [USER:PASSWORD]
// CHECKER is check_reply.py, CONTRACT docs/openapi.yaml and CONTRACT_JSON the
// same as JSON; PHASE "open": the service answers from the sample key file;
// "closed": the same with AllowAnonymous=false. Prints one line per case;
// exits 1 when any failed.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import createClient, { type Client } from "openapi-fetch";
import type { components, paths } from "./api.js";

type Schemas = components["schemas"];
type Envelope = Schemas["Request"];
type Api = Client<paths>;
type Level = "anonymous" | "operator";
type Phase = "open" | "closed";

// What the caller makes of a reply.
type Outcome =
  | { versions: string[]; context?: string }
  | { properties: Record<string, string>; context?: string }
  | { error: number; message: string; context?: string }
  | { refused: "without body" }
  | { refused: 2001; message: string };

function withContext<T extends object>(outcome: T, context: string | undefined): T & { context?: string } {
  return context === undefined ? outcome : { ...outcome, context };
}

function fromReply(reply: Schemas["Reply"]): Outcome {
  if ("error" in reply) {
    return withContext({ error: reply.error.code, message: reply.error.message }, reply.context);
  }
  if ("apiVersions" in reply.data) {
    return withContext({ versions: reply.data.apiVersions }, reply.context);
  }
  return withContext({ properties: reply.data.propertyList }, reply.context);
}

function isAnonymousAccessOff(body: unknown): body is Schemas["AnonymousAccessOff"] {
  if (typeof body !== "object" || body === null || !("error" in body)) {
    return false;
  }
  const error = body.error;
  return typeof error === "object" && error !== null && "code" in error && error.code === 2001;
}

// The 401 has no schema: its body is empty or the 2001 document. openapi-fetch
// gives undefined for an empty body sent with "Content-Length: 0", and the
// empty text for one sent chunked; had the contract a schema for the 401,
// neither would be a RefusalBody, and this would not compile.
type RefusalBody = paths["/tessivo.cgi"]["post"]["responses"][401]["content"]["application/json"];
const EMPTY_BODIES: RefusalBody[] = [undefined, ""];

function fromRefusal(body: RefusalBody): Outcome {
  if (EMPTY_BODIES.includes(body)) {
    return { refused: "without body" };
  }
  if (isAnonymousAccessOff(body)) {
    return { refused: body.error.code, message: body.error.message };
  }
  throw new Error(`a 401 body of neither form: ${JSON.stringify(body)}`);
}

// null asks with GET.
async function ask(api: Api, request: Envelope | null): Promise<Outcome> {
  if (request === null) {
    const { data, error, response } = await api.GET("/tessivo.cgi");
    if (data !== undefined) {
      return { error: data.error.code, message: data.error.message };
    }
    throw new Error(`GET: status ${response.status}, ${JSON.stringify(error)}`);
  }
  const { data, error, response } = await api.POST("/tessivo.cgi", { body: request });
  if (data !== undefined) {
    return fromReply(data);
  }
  if (response.status === 401) {
    return fromRefusal(error);
  }
  throw new Error(`status ${response.status}, ${JSON.stringify(error)}`);
}

// check_reply.py, long-lived: a request line and the body, one verdict line back.
class Checker {
  private readonly child: ChildProcessWithoutNullStreams;
  private readonly lines: AsyncIterator<string>;

  constructor(program: string, contract: string) {
    this.child = spawn(program, [contract]);
    this.child.stderr.pipe(process.stderr);
    this.lines = createInterface({ input: this.child.stdout })[Symbol.asyncIterator]();
  }

  async verdict(status: number, type: string, body: Uint8Array): Promise<string> {
    this.child.stdin.write(`http ${status} ${body.length} ${type}\n`);
    this.child.stdin.write(body);
    const line = await this.lines.next();
    return line.done === true ? "fail the contract checker ended" : line.value;
  }

  close(): void {
    this.child.stdin.end();
  }
}

// The sample key file's properties, in its order; the first eleven are the
// unrestricted ones.
const SAMPLE: Record<string, string> = {
  Brand: "Quillon",
  BuildDate: "2024-03-18T09:41:07Z",
  HardwareID: "7A3F",
  ProdFullName: "Quillon QX-210 Sensor Hub",
  ProdNbr: "QX-210",
  ProdShortName: "QX-210",
  ProdType: "Sensor Hub",
  ProdVariant: "Standard",
  SerialNumber: "QX210A0001234",
  Version: "4.2.1",
  WebURL: "http://www.quillon.example/",
  MacAddress: "02:00:5E:10:00:01",
  BootloaderVersion: "1.7.0",
  ManufacturingDate: "2023-11-02",
};
const UNRESTRICTED = Object.fromEntries(Object.entries(SAMPLE).slice(0, 11));
const VERSION = { properties: { Version: "4.2.1" } };
const NOT_POST = { error: 2002, message: "HTTP request type not supported, Only POST supported" };

interface Case {
  name: string;
  phase: Phase;
  level: Level;
  request: Envelope | null;
  expected: Outcome;
}

const CASES: Case[] = [
  { name: "versions", phase: "open", level: "anonymous", request: { method: "getSupportedVersions" },
    expected: { versions: ["1.3"] } },
  { name: "versions", phase: "open", level: "operator", request: { method: "getSupportedVersions", context: "v" },
    expected: { versions: ["1.3"], context: "v" } },
  { name: "unrestricted", phase: "open", level: "anonymous",
    request: { apiVersion: "1.3", context: "u", method: "getAllUnrestrictedProperties" },
    expected: { properties: UNRESTRICTED, context: "u" } },
  { name: "unrestricted", phase: "open", level: "operator",
    request: { apiVersion: "1.3", method: "getAllUnrestrictedProperties" }, expected: { properties: UNRESTRICTED } },
  { name: "all", phase: "open", level: "anonymous", request: { apiVersion: "1.3", method: "getAllProperties" },
    expected: { refused: "without body" } },
  { name: "all", phase: "open", level: "operator", request: { apiVersion: "1.3", method: "getAllProperties" },
    expected: { properties: SAMPLE } },
  { name: "chosen", phase: "open", level: "anonymous",
    request: { apiVersion: "1.3", method: "getProperties", params: { propertyList: ["Brand"] } },
    expected: { refused: "without body" } },
  { name: "chosen", phase: "open", level: "operator",
    request: { apiVersion: "1.3", context: "c", method: "getProperties",
               params: { propertyList: ["SerialNumber", "Brand"] } },
    expected: { properties: { SerialNumber: "QX210A0001234", Brand: "Quillon" }, context: "c" } },
  { name: "unknown name", phase: "open", level: "operator",
    request: { apiVersion: "1.3", method: "getProperties", params: { propertyList: ["Colour"] } },
    expected: { error: 1000, message: "Unknown property 'Colour'" } },
  { name: "GET", phase: "open", level: "anonymous", request: null, expected: NOT_POST },
  { name: "GET", phase: "open", level: "operator", request: null, expected: NOT_POST },
  { name: "unrestricted", phase: "closed", level: "anonymous",
    request: { apiVersion: "1.3", context: "u", method: "getAllUnrestrictedProperties" },
    expected: { refused: 2001, message: "Anonymous access has been turned off. " } },
  { name: "unrestricted", phase: "closed", level: "operator",
    request: { apiVersion: "1.3", method: "getAllUnrestrictedProperties" }, expected: { properties: UNRESTRICTED } },
];

// The contract's apiVersion pattern against the program: each version the
// pattern takes is answered, each other one refused with 2003, except where
// the program is more lenient than the contract says.
// JSON with the invisible line breaks escaped too.
function shown(text: string): string {
  return JSON.stringify(text).replace(/[\u0080-\u009f\u2028\u2029]/gu,
    (char) => `\\u${char.charCodeAt(0).toString(16).padStart(4, "0")}`);
}

interface VersionCase {
  version: string;
  answered: boolean;
  outsideContract?: true;
  message?: string;
}

const syntaxError = (version: string) => `Syntax error in apiVersion '${version}'. Should be: '<major>.<minor>'`;
const VERSIONS: VersionCase[] = [
  { version: "1.3", answered: true },
  { version: "00001.999", answered: true },
  { version: "1.3\n", answered: true },
  { version: "1.3\r\n", answered: true },
  { version: "1.3\u000b", answered: true },
  { version: "1.3\u0085", answered: true },
  { version: "1.3\u2029", answered: true },
  { version: "1.3\n\n", answered: false, message: syntaxError("1.3\n\n") },
  { version: "\n1.3", answered: false, message: syntaxError("\n1.3") },
  { version: "1.3\t", answered: false, message: syntaxError("1.3\t") },
  { version: "000001.3", answered: false,
    message: "Bad version string '000001.3'. Too many characters '<major(5)>.<minor(3)>'" },
  { version: "2.0", answered: false, message: "Unsupported API version '2.0'. Supported version: 1.3" },
  { version: "1.\u0663", answered: true, outsideContract: true },
];

function clientFor(url: string, login: string | undefined): Api {
  const path = "/tessivo.cgi";
  if (!url.endsWith(path)) {
    throw new Error(`${url} does not end in ${path}`);
  }
  const headers: Record<string, string> = {};
  if (login !== undefined) {
    headers["Authorization"] = `Basic ${Buffer.from(login).toString("base64")}`;
  }
  return createClient<paths>({ baseUrl: url.slice(0, -path.length), headers, fetch: checkedFetch });
}

let checker: Checker;
let verdicts: string[] = [];

async function checkedFetch(request: Request): Promise<Response> {
  const response = await fetch(request);
  const body = new Uint8Array(await response.clone().arrayBuffer());
  verdicts.push(await checker.verdict(response.status, response.headers.get("Content-Type") ?? "", body));
  return response;
}

async function main(): Promise<number> {
  const [checkerPath, contractPath, contractJson, phase, anonymousUrl, operatorUrl, login] = process.argv.slice(2);
  if (checkerPath === undefined || contractPath === undefined || contractJson === undefined ||
      (phase !== "open" && phase !== "closed") || anonymousUrl === undefined || operatorUrl === undefined) {
    process.stderr.write("Usage: node client.mjs CHECKER CONTRACT CONTRACT_JSON PHASE ANONYMOUS_URL OPERATOR_URL [USER:PASSWORD]\n");
    return 2;
  }
  const contract = JSON.parse(readFileSync(contractJson, "utf8"));
  checker = new Checker(checkerPath, contractPath);
  const apis: Record<Level, Api> = {
    anonymous: clientFor(anonymousUrl, undefined),
    operator: clientFor(operatorUrl, login),
  };
  let failed = 0;
  const report = (name: string, problem: string | undefined) => {
    if (problem === undefined) {
      console.log(`ok   ${name}`);
    } else {
      console.log(`FAIL ${name}: ${problem}`);
      failed++;
    }
  };
  const run = async (name: string, level: Level, request: Envelope | null, expected: Outcome) => {
    verdicts = [];
    try {
      const outcome = await ask(apis[level], request);
      const misfit = verdicts.find((verdict) => !verdict.startsWith("ok "));
      if (misfit !== undefined) {
        return report(name, `does not fit docs/openapi.yaml: ${misfit}`);
      }
      // Serialised, so that the order of the members counts too.
      const got = JSON.stringify(outcome);
      report(name, got === JSON.stringify(expected) ? undefined : `got ${got}, expected ${JSON.stringify(expected)}`);
    } catch (error) {
      report(name, String(error));
    }
  };

  for (const row of CASES.filter((row) => row.phase === phase)) {
    await run(`${phase} ${row.level} ${row.name}`, row.level, row.request, row.expected);
  }
  if (phase === "open") {
    const pattern = new RegExp(contract.components.schemas.RequestApiVersion.pattern, "u");
    for (const row of VERSIONS) {
      const name = `version ${shown(row.version)}${row.outsideContract === true ? " (outside the contract)" : ""}`;
      // The contract says what the program does, or the row names the difference.
      if (pattern.test(row.version) !== (row.answered && row.outsideContract !== true)) {
        report(`${name} in the contract's pattern`, `the pattern ${row.answered ? "refuses" : "takes"} it`);
      }
      const expected = row.answered ? VERSION : { error: 2003, message: row.message ?? "" };
      await run(name, "operator", { apiVersion: row.version, method: "getProperties",
                                     params: { propertyList: ["Version"] } }, expected);
    }
  }
  checker.close();
  console.log(failed === 0 ? "all passed" : `${failed} failed`);
  return failed === 0 ? 0 : 1;
}

process.exitCode = await main();
