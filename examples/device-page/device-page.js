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

// A problem that the page shows instead of a table.
class Problem extends Error {}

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
      throw new Problem("Anonymous access is turned off on this device: sign in as an operator to see its information.");
    if (isJson && text === "")
      throw new Problem(refusedWithoutBody);
    throw new Problem("The web server refused the login (HTTP 401 Unauthorized).");
  }
  if (response.status !== 200 || parsed === null)
    throw new Problem(`Unexpected reply from the web server: HTTP ${response.status} ${response.statusText}.`);
  if (parsed.error)
    throw new Problem(`The device answered with error ${parsed.error.code}: ${parsed.error.message}`);
  if (!parsed.data)
    throw new Problem("The device's reply holds no data.");
  return parsed;
}

function showStatus(element, text, isProblem) {
  element.textContent = text;
  element.classList.toggle("problem", Boolean(isProblem));
  element.hidden = false;
}

// A value as text, or as a link when it is a web address.
function valueCell(value, asLink) {
  const cell = document.createElement("td");
  let url = null;
  if (asLink) {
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
  for (const [label, value, asLink] of rows) {
    const row = document.createElement("tr");
    const head = document.createElement("th");
    head.scope = "row";
    head.textContent = label;
    row.append(head, valueCell(value, asLink));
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
      .map(([label, name]) => [label, properties[name], name === "WebURL"]);
    if (rows.length === 0)
      throw new Problem("The device names none of its brand, product, serial number, version, build date or link.");
    fillTable(table, rows);
    status.hidden = true;
  } catch (error) {
    showStatus(status, error instanceof Problem ? error.message : `The page failed: ${error}`, true);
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
    fillTable(table, Object.entries(properties).map(([name, value]) => [name, value, false]));
    status.hidden = true;
  } catch (error) {
    showStatus(status, error instanceof Problem ? error.message : `The page failed: ${error}`, true);
  }
}

document.getElementById("refresh").addEventListener("click", showDevice);
document.getElementById("show-all").addEventListener("click", showAll);
showDevice();
