// Home of the web application (product name, version, the server's clock)
// and the small kit the panels are built with. Whatever the server sends goes
// onto the page as text (textContent, text nodes), never as markup.

// ------------------------------------------------------------------ DOM

// el("p", {class: "muted", text: "…", title: "…"}, child, "text", …):
// strings become text nodes; other keys become attributes.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "text") node.textContent = String(value);
    else if (key === "class") node.className = value;
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child !== null && child !== undefined) node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

// ------------------------------------------------------------------ talking to the API

// An answer of the server that is not a success; `message` is the server's
// own text when it gave one.
export class ApiError extends Error {
  constructor(status, statusText, message) {
    super(message || statusText || "");
    this.status = status;
    this.serverMessage = message;
  }
}

// No answer at all: the server is down or the connection was cut.
export class NoAnswer extends Error {}

// Texts for statuses that come without a message of the server's own.
const STATUS_WORDS = {
  401: "not signed in",
  404: "not found",
  413: "the file is too large for the server",
  500: "the server failed on this request",
  502: "the server is not reachable",
  503: "the server is not available",
};

// The API's error bodies: {"message": text} for a ValueError (400),
// {"detail": text} for the framework's HTTP errors, {"detail": [{loc, msg}]}
// when the request did not validate (422).
function serverMessage(data) {
  if (typeof data === "string") return data.trim();
  if (!data || typeof data !== "object") return "";
  if (typeof data.message === "string") return data.message;
  if (typeof data.detail === "string") return data.detail;
  if (Array.isArray(data.detail)) {
    return data.detail.map((d) => {
      const where = Array.isArray(d && d.loc) ? d.loc.filter((p) => p !== "query" && p !== "body" && p !== "path") : [];
      const what = d && typeof d.msg === "string" ? d.msg : JSON.stringify(d);
      return where.length ? where.join(".") + ": " + what : what;
    }).join("; ");
  }
  return "";
}

// The API labels JSON as text/javascript, so the body is parsed whatever the
// content type says.
function settle(status, statusText, text) {
  connection(true);
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = text;
  }
  if (status < 200 || status >= 300) {
    throw new ApiError(status, STATUS_WORDS[status] || statusText, serverMessage(data) || STATUS_WORDS[status]);
  }
  return data;
}

function noAnswer() {
  connection(false);
  return new NoAnswer("no answer");
}

// credentials "omit": a 401 comes back to the page instead of opening the
// browser's own sign-in dialog, and nothing the browser keeps is sent along.
export async function api(method, path, { headers = {}, body } = {}) {
  let response;
  try {
    response = await fetch(path, { method, headers: { Accept: "application/json", ...headers }, body, credentials: "omit" });
  } catch {
    throw noAnswer();
  }
  let text;
  try {
    text = await response.text();
  } catch {
    throw noAnswer();
  }
  return settle(response.status, response.statusText, text);
}

// A POST whose body goes up with progress events (fetch reports none):
// onProgress(sentBytes, totalBytes) while the body is sent.
export function send(path, body, onProgress) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open("POST", path);
    request.setRequestHeader("Accept", "application/json");
    request.upload.addEventListener("progress", (e) => {
      if (e.lengthComputable) onProgress(e.loaded, e.total);
    });
    request.addEventListener("load", () => {
      try {
        resolve(settle(request.status, request.statusText, request.responseText));
      } catch (error) {
        reject(error);
      }
    });
    request.addEventListener("error", () => reject(noAnswer()));
    request.addEventListener("abort", () => reject(noAnswer()));
    request.send(body);
  });
}

// The API description, read once for the home page and the panels.
let description = null;
export function apiDescription() {
  if (!description) description = api("GET", "/openapi.json");
  return description;
}

// ------------------------------------------------------------------ words

// "The server did not store the file (400): Unsupported file type: txt"
export function inWords(error, lead) {
  if (error instanceof NoAnswer) return "The server did not answer. Check that it is running, then try again.";
  if (error instanceof ApiError) return lead + " (" + error.status + "): " + (error.message || "no reason given");
  return lead + ": " + (error && error.message ? error.message : String(error));
}

// The API's date-times are UTC without a zone ("2026-12-30T10:20:00.123456");
// shown as "2026-12-30 10:20:00", the full text stays for the tooltip.
export function utcText(value) {
  const text = String(value ?? "");
  const match = /^(\d{4}-\d\d-\d\d)[T ](\d\d:\d\d(?::\d\d)?)/.exec(text);
  return match ? match[1] + " " + match[2] : text;
}

export function bytesText(n) {
  if (n < 1024) return n + " B";
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " KB";
  return (n / (1024 * 1024)).toFixed(1) + " MB";
}

// ------------------------------------------------------------------ connection banner

// Shown while the server does not answer; the next answer of any request,
// the clock's included, takes it away.
function connection(up) {
  const status = document.getElementById("status");
  if (!status) return;
  if (up) {
    if (status.dataset.kind === "offline") showStatus("", "");
  } else {
    showStatus("The server does not answer. This page checks again every few seconds.", "offline");
  }
}

function showStatus(message, kind) {
  const status = document.getElementById("status");
  status.textContent = message;
  status.dataset.kind = kind;
  status.hidden = message === "";
}

// ------------------------------------------------------------------ home

function setText(id, value) {
  document.getElementById(id).textContent = value;
}

async function loadProduct() {
  const info = (await apiDescription()).info || {};
  const title = String(info.title || "Vontaro");
  const name = title.replace(/ REST API$/, "");
  const version = String(info.version || "");
  setText("product-name", name);
  setText("product-title", name);
  setText("footer-title", title);
  setText("product-description", String(info.description || ""));
  setText("product-version", version);
  document.title = version ? name + " " + version : name;
}

async function loadServerTime() {
  const time = String(await api("GET", "/time/utc"));
  const node = document.getElementById("server-time");
  node.dateTime = time + "Z";
  node.textContent = utcText(time);
}

async function start() {
  const results = await Promise.allSettled([loadProduct(), loadServerTime()]);
  const failed = results.filter((r) => r.status === "rejected").map((r) => r.reason);
  if (failed.some((e) => !(e instanceof NoAnswer))) {
    showStatus(inWords(failed.find((e) => !(e instanceof NoAnswer)), "The server answered with an error"), "error");
  }
  setInterval(() => loadServerTime().catch(() => {}), 5000);
}

start();
