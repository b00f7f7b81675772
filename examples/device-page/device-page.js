// The device information page: asks the device's tessivo.cgi for the API
// versions and the unrestricted properties, shows them as a table, and on
// request all properties (operator only). Replies are as docs/openapi.yaml
// describes them.
"use strict";

const API_VERSION = "1.3";
const TIMEOUT_MS = 10000;
const endpoint = programUrl(document.body.dataset.endpoint || "tessivo.cgi");

// fetch() refuses URLs with a login in them, which a relative address
// inherits from a page opened as http://user:password@device/...; the
// browser sends the login it has for the device by itself.
function programUrl(relative) {
  const url = new URL(relative, window.location.href);
  url.username = "";
  url.password = "";
  return url.href;
}

// The rows of the device table: label and property, in this order.
const DEVICE_ROWS = [
  ["Brand", "Brand"],
  ["Product", "ProdFullName"],
  ["Serial number", "SerialNumber"],
  ["Version", "Version"],
  ["Build date", "BuildDate"],
  ["Link", "WebURL"],
];

// Where an operator signs in, relative to this page: the operator instance
// behind the same host name (docs/deployment.md).
const operatorPage = new URL(document.body.dataset.operatorPage || "operator/device-page.html",
                             window.location.href);

// A problem that the page shows instead of a table: a sentence for the
// reader, optionally what the device said (behind "Details") and a link to
// the operator's page.
class Problem extends Error {
  constructor(message, {details = null, signIn = false} = {}) {
    super(message);
    this.details = details;
    this.signIn = signIn;
  }
}

// The device's error replies that have a common cause, in words for the
// person in front of the page: code, pattern of the message, sentence.
const DEVICE_ERRORS = [
  [8000, /ServiceUnknown|NameHasNoOwner/, "The device's information service is not running. Ask again once it has been started."],
  [8000, /systemd1\.ShuttingDown/, "The device is shutting down. Ask again once it is back."],
  [8000, /Could not connect|Failed to get connection/, "The device's information service cannot be reached: its message bus does not answer."],
  [8000, /NoReply|Timeout|Timed out/i, "The device's information service does not answer. Ask again in a moment."],
  [1000, /./, "The device does not know one of the properties that the page asked for."],
];

function deviceProblem(error) {
  const rule = DEVICE_ERRORS.find(([code, pattern]) => error.code === code && pattern.test(error.message || ""));
  const sentence = rule ? rule[2] : "The device could not answer the request.";
  return new Problem(sentence, {details: `Error ${error.code}: ${error.message}`});
}

// Sends one request and gives back the reply's document, or throws a
// Problem saying what went wrong in words for the reader.
async function call(method, refusedWithoutBody) {
  const request = {apiVersion: API_VERSION, context: "device-page", method: method};
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), TIMEOUT_MS);
  let response;
  let text;
  try {
    response = await fetch(endpoint, {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify(request),
      cache: "no-store",
      signal: abort.signal,
    });
    text = await response.text();
  } catch (error) {
    throw new Problem("The device's web server does not answer. Check that the device is on and reachable, then ask again.");
  } finally {
    clearTimeout(timer);
  }
  const type = response.headers.get("Content-Type") || "";
  const isJson = type.toLowerCase().startsWith("application/json");
  let parsed = null;
  if (isJson && text !== "") {
    try {
      parsed = JSON.parse(text);
    } catch (error) {
      throw new Problem(`The device sent a reply that is not JSON (HTTP ${response.status}).`);
    }
  }
  if (response.status === 401) {
    if (parsed && parsed.error && parsed.error.code === 2001)
      throw new Problem("Anonymous access is turned off on this device: sign in as an operator to see its information.",
                        {signIn: true});
    if (isJson && text === "")
      throw new Problem(refusedWithoutBody, {signIn: refusedWithoutBody !== ""});
    throw new Problem("The web server refused the login (HTTP 401 Unauthorized).");
  }
  if (response.status !== 200 || parsed === null)
    throw new Problem(`Unexpected reply from the web server: HTTP ${response.status} ${response.statusText}.`);
  if (parsed.error)
    throw deviceProblem(parsed.error);
  if (!parsed.data)
    throw new Problem("The device's reply holds no data.");
  return parsed;
}

function showStatus(element, text, isProblem) {
  const message = document.createElement("span");
  message.className = "message";
  message.textContent = text;
  element.replaceChildren(message);
  element.classList.toggle("problem", Boolean(isProblem));
  element.hidden = false;
}

function showProblem(element, error) {
  if (!(error instanceof Problem)) {
    showStatus(element, `The page failed: ${error}`, true);
    return;
  }
  showStatus(element, error.message, true);
  if (error.signIn) {
    const link = document.createElement("a");
    link.className = "sign-in";
    link.href = operatorPage.href;
    link.textContent = "Sign in as an operator";
    element.append(" ", link);
  }
  if (error.details) {
    const details = document.createElement("details");
    const summary = document.createElement("summary");
    summary.textContent = "Details";
    const code = document.createElement("code");
    code.textContent = error.details;
    details.append(summary, code);
    element.append(details);
  }
}

// A build date in the reader's language and time zone; the text as the
// device gave it stays in the title.
function dateElement(value) {
  const date = new Date(value);
  if (!/^\d{4}-\d{2}-\d{2}T/.test(value) || Number.isNaN(date.getTime()))
    return document.createTextNode(value);
  const element = document.createElement("time");
  element.dateTime = value;
  element.title = value;
  element.textContent = new Intl.DateTimeFormat(undefined, {dateStyle: "medium", timeStyle: "short"}).format(date);
  return element;
}

// A property's value: a link when it is the device's web address, a date
// in the reader's terms when it is the build date, text otherwise.
function valueCell(name, value) {
  const cell = document.createElement("td");
  if (name === "BuildDate") {
    cell.append(dateElement(value));
    return cell;
  }
  let url = null;
  if (name === "WebURL") {
    try {
      url = new URL(value);
    } catch (error) {
      url = null;
    }
  }
  if (url && (url.protocol === "http:" || url.protocol === "https:")) {
    const link = document.createElement("a");
    link.href = url.href;
    link.textContent = value;
    link.rel = "noopener";
    cell.append(link);
  } else {
    cell.textContent = value;
  }
  return cell;
}

function fillTable(table, rows) {
  const body = table.tBodies[0];
  body.replaceChildren();
  for (const [label, name, value] of rows) {
    const row = document.createElement("tr");
    const head = document.createElement("th");
    head.scope = "row";
    head.textContent = label;
    row.append(head, valueCell(name, value));
    body.append(row);
  }
  table.hidden = false;
}

async function showDevice() {
  const status = document.getElementById("status");
  const table = document.getElementById("device");
  table.hidden = true;
  showStatus(status, "Asking the device…", false);
  try {
    const versions = await call("getSupportedVersions", "");
    const spoken = versions.data.apiVersions || [];
    document.getElementById("api-version").textContent = spoken.join(", ");
    if (!spoken.includes(API_VERSION))
      throw new Problem(`The device does not speak API version ${API_VERSION} (it speaks ${spoken.join(", ")}).`);
    const reply = await call("getAllUnrestrictedProperties", "The device refused the request.");
    const properties = reply.data.propertyList || {};
    const rows = DEVICE_ROWS.filter(([, name]) => typeof properties[name] === "string")
      .map(([label, name]) => [label, name, properties[name]]);
    if (rows.length === 0)
      throw new Problem("The device names none of its brand, product, serial number, version, build date or link.");
    fillTable(table, rows);
    status.hidden = true;
  } catch (error) {
    showProblem(status, error);
  }
}

async function showAll() {
  const status = document.getElementById("all-status");
  const table = document.getElementById("all");
  table.hidden = true;
  showStatus(status, "Asking for all properties…", false);
  try {
    const reply = await call("getAllProperties", "Showing all properties needs an operator login.");
    const properties = reply.data.propertyList || {};
    fillTable(table, Object.entries(properties).map(([name, value]) => [name, name, value]));
    status.hidden = true;
  } catch (error) {
    showProblem(status, error);
  }
}

document.getElementById("refresh").addEventListener("click", showDevice);
document.getElementById("show-all").addEventListener("click", showAll);
showDevice();
