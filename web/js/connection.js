// The connection page: every flow on the short walks from one address to
// another, as a Sankey diagram, a network and a list.
// Reached as connection.html?from=A&to=B&steps=N; without both addresses it
// shows only the form.

import { getJson } from "./api.js";
import {
  el, mountHeader, showState, showError, pagedTable, table, addressLink, idText, formatAmount, formatCount, counted,
  addressUrl, txLink, blockLink,
} from "./ui.js";
import { mountExports, graphOfNetwork } from "./exports.js";
import { networkData, drawOrEmpty } from "./network.js";
import { prepareSankey, looksLikeTxid } from "./sankeyData.js";
import { drawSankey } from "./sankeyChart.js";
import { pathSankey, stepsFrom, STEP_CHOICES } from "./pathData.js";

mountHeader("connection");
const $ = (id) => document.getElementById(id);
const params = new URLSearchParams(location.search);
const from = (params.get("from") ?? "").trim();
const to = (params.get("to") ?? "").trim();
const steps = stepsFrom(params.get("steps"));

const connectionUrl = (a, b, n) =>
  `connection.html?from=${encodeURIComponent(a)}&to=${encodeURIComponent(b)}&steps=${encodeURIComponent(n)}`;
const pathRoute = (a, b, n) => `/path/${encodeURIComponent(a)}/${encodeURIComponent(b)}?steps=${n}`;

function ask() {
  const select = $("steps");
  const choices = [...new Set([...STEP_CHOICES, steps])].sort((x, y) => x - y);
  select.replaceChildren(...choices.map((n) => el("option", { value: n }, String(n))));
  select.value = String(steps);
  $("from-input").value = from;
  $("to-input").value = to;
  const go = () => {
    const a = $("from-input").value.trim();
    const b = $("to-input").value.trim();
    if (a && b) location.assign(connectionUrl(a, b, select.value));
    else (a ? $("to-input") : $("from-input")).focus();
  };
  $("ask-form").addEventListener("submit", (event) => {
    event.preventDefault();
    go();
  });
  // A new step limit applies at once when two addresses are shown.
  select.addEventListener("change", () => { if (from && to) go(); });
}

// A transaction id shown as a button that narrows the flow list to it; an address as a link to its page.
function nodeLink(id, showTransaction) {
  if (!looksLikeTxid(id)) return addressLink(id);
  return el("button", { type: "button", class: "link-button mono", title: id, dataset: { txid: id },
    onclick: () => showTransaction(id) }, idText(id).textContent);
}

function summary(answer, edges) {
  const box = $("summary").querySelector(".body");
  const self = answer.nodes?.[0];
  const ids = new Set(edges.flatMap((e) => [e.from, e.to]));
  const txs = [...ids].filter(looksLikeTxid).length;
  box.replaceChildren(...[
    self && self.id ? null : el("div", { class: "state notice", dataset: { state: "unknown" } },
      "The first address is not in the store: no walk has met it, or it was typed wrongly."),
    edges.length === 0
      ? el("div", { class: "state", dataset: { state: "empty" } },
        `No walk of at most ${steps} steps leads from the first address to the second in the stored graph.`
        + (steps < 64 ? " A higher step limit may find one." : ""))
      : null,
    el("dl", { class: "kv" },
      el("dt", {}, "From"), el("dd", {}, addressLink(from, { full: true })),
      el("dt", {}, "To"), el("dd", {}, addressLink(to, { full: true })),
      el("dt", {}, "Step limit"), el("dd", {}, String(steps)),
      el("dt", {}, "On the paths"), el("dd", {},
        `${counted(edges.length, "flow")} through ${counted(txs, "transaction")} and `
        + `${counted(Math.max(0, ids.size - txs), "address", "addresses")}`)),
  ].filter(Boolean));
}

function sankey(answer) {
  const box = $("sankey-canvas");
  const notice = $("sankey-notice");
  const prepared = prepareSankey(pathSankey(answer, to));
  if (prepared.dropped.length) {
    const names = new Map(prepared.nodes.map((n) => [n.node, n.name]));
    notice.replaceChildren(el("details", { class: "banner notice", dataset: { dropped: prepared.dropped.length } },
      el("summary", {}, `${formatCount(prepared.dropped.length)} of the flows turn back and are left out of the diagram. Show them`),
      table([
        { head: "From", cell: (l) => addressOrId(names.get(l.source)) },
        { head: "To", cell: (l) => addressOrId(names.get(l.target)) },
        { head: "Amount", num: true, cell: (l) => formatAmount(l.value) },
      ], prepared.dropped.slice(0, 200))));
  } else {
    notice.replaceChildren();
  }
  if (prepared.links.length === 0) return showState(box, "empty", "No flows to draw.");
  try {
    box.dataset.links = String(drawSankey(box, prepared));
  } catch (err) {
    delete box.dataset.links;
    showState(box, "error", `The Sankey diagram cannot be drawn: ${err && err.message ? err.message : err}.`);
  }
}

const addressOrId = (id) => (looksLikeTxid(id ?? "") ? idText(id) : addressLink(id));

async function network(answer, showTransaction) {
  const box = $("network-canvas");
  const caption = $("network-caption");
  const data = networkData(answer);
  if (data.edges.length === 0) {
    caption.textContent = "";
    return showState(box, "empty", "No paths to draw.");
  }
  // The two ends stand out by a heavier border.
  data.nodes = data.nodes.filter((n) => n.id).map((n) => (n.id === from || n.id === to ? { ...n, borderWidth: 4, font: { bold: true } } : n));
  caption.textContent = `${formatCount(data.nodes.length)} nodes and ${formatCount(data.edges.length)} edges. `
    + "Click an address to open it, a transaction to list its flows.";
  showState(box, "loading", `Laying out ${formatCount(data.nodes.length)} nodes…`);
  await drawOrEmpty(box, data, "No paths to draw.", {
    onNode: (node) => {
      if (!node.id) return;
      if (node.type === "tx" || looksLikeTxid(node.id)) showTransaction(node.id);
      else location.assign(addressUrl(node.id));
    },
    progress: (text) => {
      const state = box.querySelector('[data-state="loading"]');
      if (state && text) state.textContent = text;
    },
  });
}

function flows(edges) {
  const box = $("flows").querySelector(".body");
  const filter = $("flows-filter");
  let show = () => {};
  const showTransaction = (txid) => {
    const mine = edges.filter((e) => e.txid === txid || e.from === txid || e.to === txid);
    filter.hidden = false;
    filter.replaceChildren(el("span", {}, "Flows of transaction "), txLink(txid, [16, 8]),
      el("button", { type: "button", class: "secondary", onclick: () => { filter.hidden = true; show(edges); } }, "Show all"));
    show(mine);
    $("flows").scrollIntoView({ block: "start" });
  };
  show = pagedTable(box, [
    { head: "From", cell: (e) => nodeLink(e.from, showTransaction) },
    { head: "To", cell: (e) => nodeLink(e.to, showTransaction) },
    { head: "Amount", num: true, cell: (e) => formatAmount(e.label) },
    { head: "Block", num: true, cell: (e) => blockLink(e.blockheight) },
    { head: "Transaction", cell: (e) => nodeLink(e.txid, showTransaction) },
  ], { pageSize: 20, noun: "flows", empty: "No flows on a path between the two addresses." });
  show(edges);
  return showTransaction;
}

async function load() {
  const boxes = [$("summary").querySelector(".body"), $("sankey-canvas"), $("network-canvas"), $("flows").querySelector(".body")];
  boxes.forEach((box) => showState(box, "loading", "Searching the paths…"));
  let answer;
  try {
    answer = await getJson(pathRoute(from, to, steps));
  } catch (err) {
    boxes.forEach((box) => showError(box, err));
    return;
  }
  const edges = Array.isArray(answer?.edges) ? answer.edges : [];
  mountExports($("flows"), { name: `path-${from}-${to}-${steps}`, answer, graph: graphOfNetwork(answer) });
  summary(answer, edges);
  const showTransaction = flows(edges);
  sankey(answer);
  try {
    await network(answer, showTransaction);
  } catch (err) {
    showError($("network-canvas"), err);
  }
}

ask();
if (from && to) {
  document.title = `chainflow · ${from} → ${to}`;
  $("details").hidden = false;
  load();
}
