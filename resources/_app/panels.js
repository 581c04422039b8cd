// Panels of the web application, one per group of routes of the REST API.
// File names, column labels and log entries come from whoever uploaded or
// logged them: all of it is put on the page as text.
import { api, apiDescription, bytesText, el, inWords, send, utcText } from "./app.js";

// ------------------------------------------------------------------ panel frame

// A card with a status line and an output area. run() clears what an earlier
// request left, keeps the panel's buttons disabled while its request runs and
// ignores a second start until the first has ended (a double click or an
// Enter key sends one request).
function makePanel(id, title, description, { wide = false, full = false } = {}) {
  const status = el("p", { id: id + "-out-status", class: "panel-status", role: "status" });
  const body = el("div", { id: id + "-out-body", class: "panel-output" });
  const section = el("section", { id: "panel-" + id, class: "panel" + (wide ? " panel-wide" : "") + (full ? " panel-full" : ""),
    "aria-labelledby": "panel-" + id + "-title" },
  el("h2", { id: "panel-" + id + "-title", text: title }),
  el("p", { class: "panel-description muted", text: description }));
  let busy = false;

  function say(text, kind) {
    status.textContent = text;
    status.className = "panel-status" + (kind ? " panel-" + kind : "");
  }

  const panel = {
    section, status, body,
    get busy() { return busy; },
    // Controls go above the status line and the output.
    add(...nodes) { nodes.forEach((node) => section.insertBefore(node, status)); },
    clear() { say("", ""); body.replaceChildren(); },
    ok(text, ...nodes) { say(text, "ok"); body.replaceChildren(...nodes); },
    fail(text) { say(text, "error"); body.replaceChildren(); },
    note(text) { say(text, ""); },
    // task() does the request; its error is put in words after `lead`.
    async run(lead, task, working = "Working\u2026") {
      if (busy) return;
      busy = true;
      section.setAttribute("aria-busy", "true");
      const controls = [...section.querySelectorAll("button, input, select")];
      controls.forEach((c) => { c.disabled = true; });
      panel.clear();
      say(working, "busy");
      try {
        await task();
      } catch (error) {
        panel.fail(inWords(error, lead));
      } finally {
        controls.forEach((c) => { c.disabled = false; });
        section.removeAttribute("aria-busy");
        busy = false;
      }
    },
  };
  section.append(status, body);
  return panel;
}

// A form whose submit runs the panel's request; the browser's own validation
// bubbles are off, each panel checks its fields and says what is missing.
// `beside`: nodes shown next to the button; with them the button gets a row
// of its own under the fields.
function form(id, panel, fields, button, onSubmit, beside = []) {
  const node = el("form", { id, class: "panel-form" + (beside.length ? " panel-form-rows" : ""), novalidate: true }, fields,
    el("div", { class: "form-actions" }, el("button", { type: "submit", text: button }), beside));
  node.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!panel.busy) onSubmit();
  });
  return node;
}

function field(label, input) {
  return el("label", { class: "panel-field" }, el("span", { class: "panel-label", text: label }), input);
}

function chips(items, id) {
  return el("ul", { id, class: "chips" }, items.map((item) => el("li", { text: String(item) })));
}

// Rows of label and value; `data-key` names the answer's field.
function facts(rows, id) {
  return el("table", { id, class: "facts-table" }, el("tbody", {}, rows.map(([key, label, value, title]) =>
    el("tr", {}, el("th", { scope: "row", text: label }), el("td", { "data-key": key, text: value, title })))));
}

const plural = (n, one, many) => n + " " + (n === 1 ? one : many);

// ------------------------------------------------------------------ ids and slugs

function idsPanel() {
  const panel = makePanel("ids", "Ids and name slugs", "A new record id, or a memorable name slug.");
  const show = (path, label) => panel.run("The server gave no " + label, async () => {
    const value = await api("GET", path);
    panel.ok("New " + label + ":", el("output", { id: "ids-value", class: "value", text: String(value) }));
  });
  const newId = el("button", { id: "ids-new-id", type: "button", text: "New id" });
  const newSlug = el("button", { id: "ids-new-slug", type: "button", text: "New name slug" });
  newId.addEventListener("click", () => show("/id/new", "record id"));
  newSlug.addEventListener("click", () => show("/name/new", "name slug"));
  panel.add(el("div", { class: "panel-actions" }, newId, newSlug));
  return panel.section;
}

// ------------------------------------------------------------------ upload

// The upload route reads csv besides the types it advertises.
const READ_AS_WELL = ["csv"];

// The picker's value is a wall-clock time without a zone; it is read in the
// zone chosen beside it and sent as the UTC date-time the server stores.
function expiryPicker() {
  const input = el("input", { id: "upload-expires", type: "datetime-local", step: "1" });
  const local = Intl.DateTimeFormat().resolvedOptions().timeZone || "local time";
  const zone = el("select", { id: "upload-expires-zone", "aria-label": "Time zone of the expiry" },
    el("option", { value: "local", text: "your time (" + local + ")" }),
    el("option", { value: "utc", text: "UTC" }));
  const shown = el("span", { id: "upload-expires-utc", class: "panel-hint", "aria-live": "polite" });

  // The chosen instant as UTC text without a zone, "" when nothing is picked.
  function utc() {
    if (!input.value) return "";
    const instant = new Date(zone.value === "utc" ? input.value + "Z" : input.value);
    if (Number.isNaN(instant.getTime())) return "";
    return instant.toISOString().slice(0, 19);
  }
  function update() {
    const value = utc();
    const past = value && new Date(value + "Z") < new Date();
    shown.textContent = value ? "Stored as " + utcText(value) + " UTC" + (past ? " (already past)" : "")
      : "Empty: the server keeps the data 365 days.";
  }
  input.addEventListener("input", update);
  zone.addEventListener("change", update);
  update();
  const node = el("div", { class: "panel-field" },
    el("label", { for: "upload-expires", class: "panel-label", text: "Expires (optional)" }),
    el("div", { class: "inline" }, input, zone), shown);
  return { node, utc };
}

function uploadPanel(columns) {
  const panel = makePanel("upload", "Upload data", "Store a data file as a data frame and refer to it by its id.",
    { wide: true });
  const file = el("input", { id: "upload-file", type: "file", name: "file", accept: ".csv,.json,.parquet,.pickle" });
  const types = el("span", { id: "upload-types", class: "panel-hint" });
  const expiry = expiryPicker();
  const progress = el("progress", { id: "upload-progress", max: "1", value: "0", hidden: true });
  const sent = el("span", { id: "upload-sent", class: "panel-hint" });
  const meter = el("div", { class: "meter", hidden: true }, progress, sent);

  api("GET", "/data/upload/supported-types").then((advertised) => {
    const listed = Array.isArray(advertised) ? advertised.map(String) : [];
    const extra = READ_AS_WELL.filter((t) => !listed.includes(t));
    types.textContent = "Accepted: " + listed.join(", ") + (extra.length
      ? " (the types the API advertises) and " + extra.join(", ") + "." : ".");
  }).catch(() => { types.textContent = "Accepted: parquet, pickle, json and csv."; });

  function showProgress(loaded, total) {
    meter.hidden = false;
    progress.hidden = false;
    progress.max = total;
    progress.value = loaded;
    sent.textContent = loaded < total ? bytesText(loaded) + " of " + bytesText(total) + " sent"
      : bytesText(total) + " sent; the server is reading the file\u2026";
  }

  const submit = () => {
    if (!file.files.length) {
      panel.fail("Choose a file first.");
      return;
    }
    const chosen = file.files[0];
    const expires = expiry.utc();
    const body = new FormData();
    body.append("file", chosen);
    panel.run("The server did not store the file", async () => {
      showProgress(0, chosen.size);
      try {
        const path = "/data/upload" + (expires ? "?expires=" + encodeURIComponent(expires) : "");
        const blob = await send(path, body, showProgress);
        const names = Array.isArray(blob.column_names) ? blob.column_names : [];
        panel.ok("Stored as " + blob.id,
          facts([
            ["id", "Id", blob.id],
            ["filename", "File", blob.filename],
            ["extension", "Read as", blob.extension + (blob.content_type ? " (" + blob.content_type + ")" : "")],
            ["rows", "Size", plural(blob.rows, "row", "rows") + " \u00d7 " + plural(blob.cols, "column", "columns")],
            ["expires", "Expires", utcText(blob.expires) + " UTC", blob.expires],
          ], "upload-answer"),
          el("h3", { text: "Columns" }),
          chips(names, "upload-columns"));
        columns.lookUp(blob.id);
      } finally {
        meter.hidden = true;
      }
    }, "Uploading " + chosen.name + "\u2026");
  };
  panel.add(form("upload-form", panel, [
    el("div", { class: "panel-field" }, el("label", { for: "upload-file", class: "panel-label", text: "Data file" }), file,
      types),
    expiry.node,
  ], "Upload", submit, [meter]));
  return panel.section;
}

// ------------------------------------------------------------------ columns

function columnsPanel() {
  const panel = makePanel("columns", "Columns of stored data", "The column labels of an uploaded data frame.");
  const id = el("input", { id: "columns-id", type: "text", placeholder: "b-\u2026", autocomplete: "off",
    spellcheck: "false" });
  const lookUp = () => {
    const value = id.value.trim();
    if (!value) {
      panel.fail("Enter the id of stored data (it starts with b-).");
      return;
    }
    panel.run("The server could not list the columns", async () => {
      const names = await api("GET", "/data/" + encodeURIComponent(value) + "/columns");
      panel.ok(plural(names.length, "column", "columns") + " in " + value, chips(names, "columns-list"));
    });
  };
  panel.add(form("columns-form", panel, [field("Data id", id)], "Look up", lookUp));
  return {
    section: panel.section,
    // Filled in by the upload panel with the id it just stored.
    lookUp(value) {
      id.value = value;
      if (panel.section.isConnected) lookUp();
    },
  };
}

// ------------------------------------------------------------------ log

// The log's levels by name, as the notebook shows them; the stored number is
// in the tooltip. A number that is no level is shown as it is.
const LEVELS = { 5: "VERBOSE", 10: "DEBUG", 20: "INFO", 30: "WARNING", 40: "ERROR", 50: "CRITICAL" };

const LOG_COLUMNS = [
  ["datetime", "Time (UTC)", "log-time", (e) => [utcText(e.datetime), String(e.datetime ?? "")]],
  ["log_level", "Level", "log-level", (e) => [LEVELS[e.log_level] || String(e.log_level ?? ""),
    e.log_level === null || e.log_level === undefined ? null : "level " + e.log_level]],
  ["vonta_id", "Record", "log-id", (e) => [String(e.vonta_id ?? ""), null]],
  ["for_display", "Display", "log-flag", (e) => [e.for_display === true ? "yes" : e.for_display === false ? "no" : "", null]],
  ["text", "Text", "log-text", (e) => [String(e.text ?? ""), null]],
];

function logTable(entries) {
  const head = el("tr", {}, LOG_COLUMNS.map(([key, label, cls]) => el("th", { scope: "col", class: cls, text: label })));
  const rows = entries.map((entry) => el("tr", {}, LOG_COLUMNS.map(([key, , cls, show]) => {
    const [text, title] = show(entry);
    const level = key === "log_level" && LEVELS[entry.log_level] ? " level-" + LEVELS[entry.log_level].toLowerCase() : "";
    return el("td", { "data-key": key, class: cls + level, text, title });
  })));
  return el("div", { class: "table-scroll", tabindex: "0", "aria-label": "Log entries" },
    el("table", { id: "log-table", class: "log-table" }, el("thead", {}, head), el("tbody", {}, rows)));
}

function logPanel() {
  const panel = makePanel("log", "Log", "Entries of the log, oldest first.", { full: true });
  const vontaId = el("input", { id: "log-vonta-id", type: "text", placeholder: "any record", autocomplete: "off" });
  const maxRecords = el("input", { id: "log-max-records", type: "number", min: "1", step: "1", placeholder: "200",
    inputmode: "numeric" });
  const forDisplay = el("select", { id: "log-for-display" },
    el("option", { value: "", text: "any" }),
    el("option", { value: "true", text: "only for display" }),
    el("option", { value: "false", text: "only not for display" }));
  const query = () => {
    const limit = maxRecords.value.trim();
    if (limit && !(Number.isInteger(Number(limit)) && Number(limit) > 0)) {
      panel.fail("Max. entries must be a whole number above 0 (empty: 200).");
      return;
    }
    const params = new URLSearchParams();
    if (vontaId.value.trim()) params.set("vonta_id", vontaId.value.trim());
    if (limit) params.set("max_records", limit);
    if (forDisplay.value) params.set("for_display", forDisplay.value);
    panel.run("The server could not read the log", async () => {
      const search = params.toString();
      const entries = await api("GET", "/log" + (search ? "?" + search : ""));
      const cap = Number(limit || 200);
      const more = entries.length >= cap ? " (the limit: later entries are not shown)" : "";
      panel.ok(entries.length ? plural(entries.length, "entry", "entries") + ", oldest first" + more : "No entries.",
        entries.length ? logTable(entries) : []);
    });
  };
  panel.add(form("log-form", panel, [
    field("Record id", vontaId), field("Max. entries", maxRecords), field("Display", forDisplay),
  ], "Query", query));
  return panel.section;
}

// ------------------------------------------------------------------ sign-in

// Basic credentials are UTF-8 before base64 (btoa alone takes Latin-1 only).
function basicAuth(user, password) {
  const bytes = new TextEncoder().encode(user + ":" + password);
  return "Basic " + btoa(Array.from(bytes, (b) => String.fromCharCode(b)).join(""));
}

// The credentials go to the server once, to be checked, and are kept nowhere
// (never in storage); "Forget credentials" clears the signed-in state and the
// form.
function signInPanel() {
  const panel = makePanel("me", "Sign in", "Check your user name and password with the server.");
  const user = el("input", { id: "me-username", type: "text", autocomplete: "username", spellcheck: "false" });
  const password = el("input", { id: "me-password", type: "password", autocomplete: "current-password" });
  const barUser = document.getElementById("bar-user");
  const who = el("strong", { id: "me-user" });
  const forget = el("button", { id: "me-forget", type: "button", class: "secondary", text: "Forget credentials" });
  const signedIn = el("div", { id: "me-signed-in", class: "signed-in", hidden: true },
    el("p", {}, "Signed in as ", who), forget);
  // The panel and the top bar say who is signed in; "" shows the form again.
  function show(name) {
    who.textContent = name;
    barUser.textContent = name ? "Signed in as " + name : "";
    barUser.hidden = !name;
    signInForm.hidden = Boolean(name);
    signedIn.hidden = !name;
  }
  const signIn = () => {
    if (!user.value.trim()) {
      panel.fail("Enter your user name.");
      return;
    }
    const authorization = basicAuth(user.value, password.value);
    panel.run("Sign-in refused", async () => {
      const me = await api("GET", "/me", { headers: { Authorization: authorization } });
      password.value = "";
      show(String(me.username));
      panel.clear();
    });
  };
  forget.addEventListener("click", () => {
    user.value = "";
    password.value = "";
    show("");
    panel.note("Credentials forgotten.");
    user.focus();
  });
  const signInForm = form("me-form", panel, [field("User name", user), field("Password", password)], "Sign in", signIn);
  panel.add(signInForm);
  panel.add(signedIn);
  return panel.section;
}

// ------------------------------------------------------------------ start

// A panel appears only when the server has its routes: they exist once the
// application has loaded the route package. The order fills each desktop row.
function start() {
  const host = document.getElementById("panels");
  apiDescription().then((spec) => {
    const served = (spec && spec.paths) || {};
    const has = (...paths) => paths.every((p) => p in served);
    const columns = columnsPanel();
    if (has("/data/upload")) host.append(uploadPanel(columns));
    if (has("/data/{id}/columns")) host.append(columns.section);
    if (has("/log")) host.append(logPanel());
    if (has("/id/new", "/name/new")) host.append(idsPanel());
    if (has("/me")) host.append(signInPanel());
  }).catch(() => {
    // No API description, no panels; the home page reports the server state.
  }).finally(() => {
    host.setAttribute("data-panels-ready", "true");
  });
}

start();
