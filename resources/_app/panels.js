// Panels of the web application, one per route of the REST API. Everything
// the server sends is put on the page as text (textContent), never as HTML:
// file names, column labels and log entries come from whoever uploaded or
// logged them. No build step, no third-party code, nothing fetched but the
// API itself.
(function () {
  "use strict";

  // ------------------------------------------------------------ small DOM kit

  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    Object.keys(attrs || {}).forEach(function (key) {
      if (key === "text") node.textContent = attrs[key];
      else if (key === "className") node.className = attrs[key];
      else node.setAttribute(key, attrs[key]);
    });
    (children || []).forEach(function (child) { node.appendChild(child); });
    return node;
  }

  function field(labelText, input) {
    return el("label", { className: "panel-field" }, [el("span", { text: labelText }), input]);
  }

  function panel(id, title, description, body) {
    return el("section", { id: id, className: "panel", "aria-labelledby": id + "-title" }, [
      el("h2", { id: id + "-title", text: title }),
      el("p", { className: "panel-description muted", text: description }),
    ].concat(body));
  }

  // An output area: a status line and a body that is replaced on each answer.
  function output(id) {
    var status = el("p", { id: id + "-status", className: "panel-status", role: "status" });
    var body = el("div", { id: id + "-body", className: "panel-output" });
    return {
      nodes: [status, body],
      busy: function () { status.textContent = "Working\u2026"; status.className = "panel-status"; body.replaceChildren(); },
      ok: function (text, children) {
        status.textContent = text;
        status.className = "panel-status panel-ok";
        body.replaceChildren.apply(body, children || []);
      },
      fail: function (text) {
        status.textContent = text;
        status.className = "panel-status panel-error";
        body.replaceChildren();
      },
    };
  }

  function list(items, id) {
    return el("ul", { id: id, className: "panel-list" }, items.map(function (item) {
      return el("li", { text: String(item) });
    }));
  }

  function keyValues(record, keys, id) {
    var rows = keys.map(function (key) {
      var value = record[key];
      var shown = value === null || value === undefined ? "" : Array.isArray(value) ? value.join(", ") : String(value);
      return el("tr", {}, [el("th", { scope: "row", text: key }), el("td", { "data-key": key, text: shown })]);
    });
    return el("table", { id: id, className: "panel-table" }, [el("tbody", {}, rows)]);
  }

  function table(columns, records, id) {
    var head = el("tr", {}, columns.map(function (c) { return el("th", { scope: "col", text: c }); }));
    var rows = records.map(function (record) {
      return el("tr", {}, columns.map(function (c) {
        var v = record[c];
        return el("td", { "data-key": c, text: v === null || v === undefined ? "" : String(v) });
      }));
    });
    return el("table", { id: id, className: "panel-table" }, [el("thead", {}, [head]), el("tbody", {}, rows)]);
  }

  // ------------------------------------------------------------ talking to the API

  // The API labels JSON as text/javascript, so the body is parsed whatever
  // the content type says; an error answer carries "message" (400) or
  // "detail" (404, 401, 422).
  function call(method, path, options) {
    var init = Object.assign({ method: method, headers: {} }, options || {});
    return fetch(path, init).then(function (response) {
      return response.text().then(function (text) {
        var data = null;
        try { data = text ? JSON.parse(text) : null; } catch (e) { data = text; }
        if (!response.ok) throw new Error(response.status + " " + errorText(data, response.statusText));
        return data;
      });
    });
  }

  function errorText(data, fallback) {
    if (data && typeof data === "object") {
      if (typeof data.message === "string") return data.message;
      if (typeof data.detail === "string") return data.detail;
      if (data.detail !== undefined) return JSON.stringify(data.detail);
    }
    return typeof data === "string" && data ? data : fallback;
  }

  function query(params) {
    var parts = Object.keys(params).filter(function (k) { return params[k] !== ""; }).map(function (k) {
      return encodeURIComponent(k) + "=" + encodeURIComponent(params[k]);
    });
    return parts.length ? "?" + parts.join("&") : "";
  }

  // Basic credentials are UTF-8 before base64 (btoa alone takes Latin-1 only).
  function basicAuth(user, password) {
    var bytes = new TextEncoder().encode(user + ":" + password);
    var binary = "";
    bytes.forEach(function (b) { binary += String.fromCharCode(b); });
    return "Basic " + btoa(binary);
  }

  function onSubmit(form, out, run) {
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      out.busy();
      run().catch(function (error) { out.fail(error.message); });
    });
  }

  // ------------------------------------------------------------ panels

  function idsPanel() {
    var out = output("ids-out");
    var newId = el("button", { id: "ids-new-id", type: "button", text: "New id" });
    var newSlug = el("button", { id: "ids-new-slug", type: "button", text: "New name slug" });
    function show(path, label) {
      out.busy();
      call("GET", path).then(function (value) {
        out.ok(label, [el("code", { id: "ids-value", text: String(value) })]);
      }).catch(function (error) { out.fail(error.message); });
    }
    newId.addEventListener("click", function () { show("/id/new", "New record id"); });
    newSlug.addEventListener("click", function () { show("/name/new", "New name slug"); });
    return panel("panel-ids", "Ids and name slugs", "A new record id, or a memorable name slug.",
      [el("div", { className: "panel-actions" }, [newId, newSlug])].concat(out.nodes));
  }

  function uploadPanel(onUploaded) {
    var out = output("upload-out");
    var file = el("input", { id: "upload-file", type: "file", name: "file", required: "required",
      accept: ".csv,.json,.parquet,.pickle" });
    var expires = el("input", { id: "upload-expires", type: "datetime-local", step: "1" });
    var form = el("form", { id: "upload-form" }, [
      field("Data file (csv, json, parquet, pickle)", file),
      field("Expires (optional)", expires),
      el("button", { type: "submit", text: "Upload" }),
    ]);
    var advertised = el("p", { id: "upload-types", className: "panel-description muted" });
    call("GET", "/data/upload/supported-types").then(function (types) {
      advertised.textContent = "Advertised types: " + types.join(", ");
    }).catch(function () { advertised.textContent = ""; });
    onSubmit(form, out, function () {
      if (!file.files.length) return Promise.reject(new Error("Choose a file first."));
      var body = new FormData();
      body.append("file", file.files[0]);
      return call("POST", "/data/upload" + query({ expires: expires.value }), { body: body }).then(function (blob) {
        out.ok("Stored as " + blob.id, [
          keyValues(blob, ["id", "filename", "extension", "content_type", "expires", "rows", "cols"], "upload-answer"),
          el("h3", { text: "Columns" }),
          list(blob.column_names || [], "upload-columns"),
        ]);
        onUploaded(blob.id);
      });
    });
    return panel("panel-upload", "Upload data", "Store a data file as a data frame and refer to it by its id.",
      [advertised, form].concat(out.nodes));
  }

  function columnsPanel() {
    var out = output("columns-out");
    var id = el("input", { id: "columns-id", type: "text", required: "required", placeholder: "b-\u2026" });
    var form = el("form", { id: "columns-form" }, [field("Data id", id), el("button", { type: "submit", text: "Look up" })]);
    onSubmit(form, out, function () {
      return call("GET", "/data/" + encodeURIComponent(id.value.trim()) + "/columns").then(function (columns) {
        out.ok(columns.length + " column(s)", [list(columns, "columns-list")]);
      });
    });
    return {
      node: panel("panel-columns", "Columns of stored data", "The column labels of an uploaded data frame.",
        [form].concat(out.nodes)),
      use: function (value) { id.value = value; },
    };
  }

  function logPanel() {
    var out = output("log-out");
    var vontaId = el("input", { id: "log-vonta-id", type: "text" });
    var maxRecords = el("input", { id: "log-max-records", type: "number", step: "1" });
    var forDisplay = el("select", { id: "log-for-display" }, [
      el("option", { value: "", text: "any" }),
      el("option", { value: "true", text: "only for display" }),
      el("option", { value: "false", text: "only not for display" }),
    ]);
    var form = el("form", { id: "log-form" }, [
      field("Record id", vontaId), field("Max. entries", maxRecords), field("Display", forDisplay),
      el("button", { type: "submit", text: "Query" }),
    ]);
    onSubmit(form, out, function () {
      var params = { vonta_id: vontaId.value, max_records: maxRecords.value, for_display: forDisplay.value };
      return call("GET", "/log" + query(params)).then(function (entries) {
        out.ok(entries.length + " entr" + (entries.length === 1 ? "y" : "ies"),
          [table(["datetime", "log_level", "vonta_id", "for_display", "text"], entries, "log-table")]);
      });
    });
    return panel("panel-log", "Log", "Entries of the log, oldest first.", [form].concat(out.nodes));
  }

  function signInPanel() {
    var out = output("me-out");
    var user = el("input", { id: "me-username", type: "text", autocomplete: "username", required: "required" });
    var password = el("input", { id: "me-password", type: "password", autocomplete: "current-password" });
    var form = el("form", { id: "me-form" }, [
      field("User name", user), field("Password", password), el("button", { type: "submit", text: "Sign in" }),
    ]);
    onSubmit(form, out, function () {
      var headers = { Authorization: basicAuth(user.value, password.value) };
      // "omit": a refusal comes back to the page instead of opening the
      // browser's own sign-in dialog (the 401 asks for Basic credentials).
      return call("GET", "/me", { headers: headers, credentials: "omit" }).then(function (me) {
        password.value = "";
        out.ok("Signed in", [el("p", {}, [el("span", { text: "User: " }), el("strong", { id: "me-user", text: me.username })])]);
      });
    });
    return panel("panel-me", "Sign in", "Check your user name and password with the server.", [form].concat(out.nodes));
  }

  // Panel boxes, headings and muted text come from app.css (.panel, .muted);
  // these rules add only what the panels have beyond the home page.
  var STYLE = [
    "#panel-log,#panel-upload{grid-column:1/-1}",
    ".panel-field{display:inline-flex;flex-direction:column;gap:.2rem;margin:0 1rem .5rem 0}",
    ".panel-actions{display:flex;gap:.5rem;flex-wrap:wrap}",
    ".panel-status{min-height:1.2em}",
    ".panel-ok{color:#1a6b2f}",
    ".panel-error{color:#a11}",
    ".panel-output{overflow-x:auto}",
    ".panel-table{border-collapse:collapse}",
    ".panel-table th,.panel-table td{border:1px solid var(--line,#dde3ea);padding:.2rem .5rem;text-align:left;vertical-align:top}",
  ].join("\n");

  // A panel appears only when the server has its routes: they exist once the
  // application has loaded the route package.
  var PANELS = [
    { paths: ["/id/new", "/name/new"], make: function () { return idsPanel(); } },
    { paths: ["/data/upload"], make: function (c) { return uploadPanel(c.use); } },
    { paths: ["/data/{id}/columns"], make: function (c) { return c.node; } },
    { paths: ["/log"], make: function () { return logPanel(); } },
    { paths: ["/me"], make: function () { return signInPanel(); } },
  ];

  function start() {
    var host = document.getElementById("panels");
    if (!host) {
      host = el("main", { id: "panels" });
      document.body.appendChild(host);
    }
    call("GET", "/openapi.json").then(function (spec) {
      var served = (spec && spec.paths) || {};
      var shown = PANELS.filter(function (p) { return p.paths.every(function (path) { return path in served; }); });
      if (shown.length) document.head.appendChild(el("style", { id: "panels-style", text: STYLE }));
      var columns = columnsPanel();
      shown.forEach(function (p) { host.appendChild(p.make(columns)); });
    }).catch(function () {
      // No API description, no panels; the home page reports the server state.
    }).then(function () {
      host.setAttribute("data-panels-ready", "true");
    });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
