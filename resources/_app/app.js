// Home of the web application: product name and version from the API
// description, the server's clock, and small helpers for the panels that
// panels.js adds to <main id="panels">. Server data only ever goes into the
// page as text (textContent), never as markup.
"use strict";

const Vonta = (function () {
  async function getJson(path, options) {
    const response = await fetch(path, Object.assign({ headers: { Accept: "application/json" } }, options));
    const body = await response.text();
    const data = body === "" ? null : JSON.parse(body);
    if (!response.ok) {
      const detail = data && (data.detail || data.message);
      throw new Error(response.status + " " + (typeof detail === "string" ? detail : response.statusText));
    }
    return data;
  }

  // element("h2", {class: "x"}, "text", child, ...): strings become text nodes.
  function element(tag, attributes, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, value);
    for (const child of children) node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    return node;
  }

  function panel(title, ...children) {
    const section = element("section", { class: "panel" }, element("h2", {}, title), ...children);
    document.getElementById("panels").append(section);
    return section;
  }

  function setText(id, value) {
    document.getElementById(id).textContent = value;
  }

  function showStatus(message) {
    const status = document.getElementById("status");
    status.textContent = message;
    status.hidden = message === "";
  }

  return { getJson, element, panel, setText, showStatus };
})();
window.Vonta = Vonta;

async function loadProduct() {
  const spec = await Vonta.getJson("/openapi.json");
  const info = spec.info || {};
  const title = String(info.title || "Vontaro");
  const name = title.replace(/ REST API$/, "");
  Vonta.setText("product-name", name);
  Vonta.setText("product-title", title);
  Vonta.setText("footer-title", title);
  Vonta.setText("product-description", String(info.description || ""));
  Vonta.setText("product-version", String(info.version || ""));
  document.title = name + " " + String(info.version || "");
}

async function loadServerTime() {
  const time = String(await Vonta.getJson("/time/utc"));
  const node = document.getElementById("server-time");
  node.dateTime = time + "Z";
  node.textContent = time.replace("T", " ").replace(/\.\d+$/, "");
}

async function refresh() {
  const results = await Promise.allSettled([loadProduct(), loadServerTime()]);
  const failed = results.filter((r) => r.status === "rejected").map((r) => r.reason.message);
  Vonta.showStatus(failed.length ? "The server did not answer: " + failed.join("; ") : "");
}

refresh();
setInterval(() => loadServerTime().catch((e) => Vonta.showStatus("The server did not answer: " + e.message)), 10000);
