// Page furniture shared by every view: the header, the banner, the loading,
// empty and error states, and the small formatters. Everything from the API is
// put into the page as text nodes, never as HTML.

import { ApiError } from "./api.js";
import { watchLabels } from "./labels.js";
import { watchEntityLabels } from "./entities.js";
import { destinationOf } from "./search.js";
import { attachSuggestions } from "./suggest.js";
import { mountWalkState } from "./walkState.js";

// el("a", {href: "x", class: "y"}, "text", child...): a new element.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") node.className = value;
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

const PAGES = [
  { href: "index.html", name: "Overview", id: "overview" },
  { href: "address.html", name: "Address", id: "address" },
  { href: "connection.html", name: "Connection", id: "connection" },
  { href: "activity.html", name: "Activity", id: "activity" },
  { href: "labels.html", name: "Labels", id: "labels" },
];

export const addressUrl = (address) => `address.html?a=${encodeURIComponent(address)}`;
export const txUrl = (txid) => `tx.html?id=${encodeURIComponent(txid)}`;
export const blockUrl = (hashOrHeight) => `block.html?b=${encodeURIComponent(hashOrHeight)}`;
export const entityUrl = (address) => `entity.html?a=${encodeURIComponent(address)}`;

// Fills <header id="site-header"> with the brand, the navigation and the address box.
export function mountHeader(current) {
  const header = document.getElementById("site-header");
  const input = el("input", {
    type: "search", name: "a", placeholder: "Address, label, transaction or block…", "aria-label": "Address",
    autocomplete: "off", spellcheck: "false",
  });
  const form = el("form", { class: "address-search", role: "search" }, input, el("button", { type: "submit" }, "Show"));
  const suggestions = attachSuggestions(input, form);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const text = input.value.trim();
    if (!text || suggestions.handledSubmit()) return;
    location.assign(await destinationOf(text));
  });
  watchLabels();
  watchEntityLabels();
  const nav = el("nav", { class: "site-nav", "aria-label": "Views" },
    PAGES.map((p) => el("a", { href: p.href, "aria-current": p.id === current ? "page" : undefined }, p.name)));
  const bar = el("div", { class: "bar" },
    el("a", { class: "brand", href: "index.html" }, el("span", { class: "logo", "aria-hidden": "true" }), "chainflow"),
    nav, form);
  header.replaceChildren(bar);
  mountWalkState(bar);
  return input;
}

// Replaces the content of `box` with a state line: "loading", "empty", "error" or "notice".
export function showState(box, kind, text) {
  const cls = kind === "empty" ? "state" : `state ${kind}`;
  box.replaceChildren(el("div", { class: cls, role: kind === "error" ? "alert" : "status", dataset: { state: kind } }, text));
}

const bannerShown = new Set();

// Shows why the API gave nothing: a short line in `box` and, for the causes that
// concern the whole page (API unreachable, client refused, no settings), one banner.
export function showError(box, err) {
  if (!(err instanceof ApiError)) {
    console.warn(err);
    if (box) showState(box, "error", `Something went wrong: ${err && err.message ? err.message : err}`);
    return;
  }
  const short = {
    "no-settings": "No API port configured.",
    unreachable: "The API cannot be reached.",
    refused: "The API refuses this client.",
    "invalid-address": "Not a valid address.",
    "bad-answer": "The API gave an unexpected answer.",
  }[err.kind] ?? err.message;
  if (box) showState(box, "error", short);
  if (["no-settings", "unreachable", "refused"].includes(err.kind) && !bannerShown.has(err.kind)) {
    bannerShown.add(err.kind);
    const banner = document.getElementById("banner");
    if (!banner) return;
    const help = {
      "no-settings": ["Start chainflow with ", el("code", {}, "make run"), ", which writes web/settings.js."],
      unreachable: ["Start it with ", el("code", {}, "make run"), ", or check \"serverPort\" in config.json and web/settings.js."],
      refused: ["Add this client's IP to ", el("code", {}, "server.allowedIPs"),
        " in config.json (or take it out of ", el("code", {}, "server.blockedIPs"), ") and restart chainflow."],
    }[err.kind];
    banner.append(el("div", { dataset: { kind: err.kind } }, el("strong", {}, err.message), ...help));
    banner.hidden = false;
  }
}

// "0123456789…abcdef01" for long ids; short texts stay whole.
export function shortId(text, head = 10, tail = 8) {
  const s = String(text ?? "");
  return s.length > head + tail + 3 ? `${s.slice(0, head)}…${s.slice(-tail)}` : s;
}

const amountFormat = new Intl.NumberFormat("en-US", { maximumFractionDigits: 8 });

// An amount in coins, with up to eight decimals ("0.00000001", "12.5").
export function formatAmount(value) {
  const n = Number(value);
  return Number.isFinite(n) ? amountFormat.format(n) : String(value ?? "");
}

export function formatCount(value) {
  return Number(value).toLocaleString("en-US");
}

// "1 flow", "2 flows": a count with its noun.
export function counted(value, one, many = `${one}s`) {
  return `${formatCount(value)} ${Number(value) === 1 ? one : many}`;
}

// An RFC 3339 time from the API as local date and time; other text stays as it is.
export function formatTime(text) {
  const d = new Date(text);
  if (!text || Number.isNaN(d.getTime())) return String(text ?? "");
  return d.toLocaleString(undefined, { year: "numeric", month: "short", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

// A link to the address page, showing the address shortened and whole on hover.
export function addressLink(address, { full = false, short = [] } = {}) {
  if (!address) return el("span", { class: "mono muted" }, "—");
  return el("a", { class: "mono address-link", href: addressUrl(address), title: address }, full ? address : shortId(address, ...short));
}

// A link to the transaction page, showing the txid shortened and whole on hover.
export function txLink(txid, short = []) {
  if (!txid) return el("span", { class: "mono muted" }, "—");
  return el("a", { class: "mono tx-link", href: txUrl(txid), title: txid }, shortId(txid, ...short));
}

// A link to the block page of a height or a hash.
export function blockLink(height) {
  if (height === undefined || height === null || height === "") return el("span", { class: "muted" }, "—");
  const text = String(height);
  // A hash is shortened like the other ids, whole on hover.
  if (text.length > 20) return el("a", { class: "mono block-link", href: blockUrl(text), title: text }, shortId(text));
  return el("a", { class: "block-link", href: blockUrl(text) }, text);
}

// A transaction id or other long id, shortened, whole on hover.
export function idText(id, short = []) {
  return el("span", { class: "mono", title: id }, shortId(id, ...short));
}

// A shared hover box for diagrams.
let tooltipNode = null;
export function tooltip() {
  if (!tooltipNode) {
    tooltipNode = el("div", { class: "tooltip", role: "tooltip", hidden: true });
    document.body.append(tooltipNode);
  }
  return {
    show(event, ...lines) {
      tooltipNode.replaceChildren(...lines.map((l) => el("div", {}, l)));
      tooltipNode.hidden = false;
      const pad = 14;
      const { innerWidth, innerHeight } = window;
      const rect = tooltipNode.getBoundingClientRect();
      tooltipNode.style.left = `${Math.min(event.clientX + pad, innerWidth - rect.width - 4)}px`;
      tooltipNode.style.top = `${Math.min(event.clientY + pad, innerHeight - rect.height - 4)}px`;
    },
    hide() { tooltipNode.hidden = true; },
  };
}

// A table from column descriptions {head, cell(row) -> node or text, num?}.
export function table(columns, rows) {
  const head = el("tr", {}, columns.map((c) => el("th", { class: c.num ? "num" : undefined, scope: "col" }, c.head)));
  const body = rows.map((row, i) => el("tr", {}, columns.map((c) => el("td", { class: c.num ? "num" : undefined }, c.cell(row, i)))));
  return el("div", { class: "table-wrap" }, el("table", {}, el("thead", {}, head), el("tbody", {}, body)));
}

// Shows `rows` in `box` page by page, with "previous" and "next" buttons.
// Returns a function that shows a new list of rows from its first page.
export function pagedTable(box, columns, { pageSize = 25, empty = "Nothing here yet.", noun = "rows" } = {}) {
  let rows = [];
  let page = 0;
  const render = () => {
    if (rows.length === 0) {
      showState(box, "empty", empty);
      return;
    }
    const pages = Math.ceil(rows.length / pageSize);
    page = Math.min(Math.max(page, 0), pages - 1);
    const first = page * pageSize;
    const shown = rows.slice(first, first + pageSize);
    const prev = el("button", { class: "secondary", type: "button", disabled: page === 0, onclick: () => { page--; render(); } }, "‹ Previous");
    const next = el("button", { class: "secondary", type: "button", disabled: page >= pages - 1, onclick: () => { page++; render(); } }, "Next ›");
    box.replaceChildren(table(columns, shown), el("div", { class: "pager" },
      el("span", {}, `${formatCount(first + 1)}–${formatCount(first + shown.length)} of ${formatCount(rows.length)} ${noun}`),
      pages > 1 ? el("span", { class: "buttons" }, prev, next) : null));
  };
  return (newRows) => { rows = newRows; page = 0; render(); };
}
