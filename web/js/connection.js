// The connection page: every flow on the short walks from one address to
// another, as a Sankey diagram, a network and a list; the walks follow time
// (order=time) unless "all connections" is on (all=1).
// Reached as connection.html?from=A&to=B&steps=N[&all=1]; without both
// addresses it shows only the form.

import { getJson, addressPath } from "./api.js";
import {
  el, mountHeader, showState, showError, table, addressLink, idText, formatCount, counted,
  addressUrl, txLink, blockLink,
} from "./ui.js";
import { formatCoins } from "./amounts.js";
import { sortableFlows } from "./flowList.js";
import { loadBlockDates, blockDate, blockTime } from "./blockDates.js";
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
const all = params.get("all") === "1";

const connectionUrl = (a, b, n, every) =>
  `connection.html?from=${encodeURIComponent(a)}&to=${encodeURIComponent(b)}&steps=${encodeURIComponent(n)}${every ? "&all=1" : ""}`;
const pathRoute = (a, b, n) =>
  `/path/${encodeURIComponent(a)}/${encodeURIComponent(b)}?steps=${n}${all ? "" : "&order=time"}`;
// The two ends, as both diagrams label them.
const ENDS = new Map([[to, "to"], [from, "from"]]);

function ask() {
  const select = $("steps");
  const choices = [...new Set([...STEP_CHOICES, steps])].sort((x, y) => x - y);
  select.replaceChildren(...choices.map((n) => el("option", { value: n }, String(n))));
  select.value = String(steps);
  $("from-input").value = from;
  $("to-input").value = to;
  $("all-connections").checked = all;
  const go = () => {
    const a = $("from-input").value.trim();
    const b = $("to-input").value.trim();
    if (a && b) location.assign(connectionUrl(a, b, select.value, $("all-connections").checked));
    else (a ? $("to-input") : $("from-input")).focus();
  };
  $("ask-form").addEventListener("submit", (event) => {
    event.preventDefault();
    go();
  });
  // A new step limit applies at once when two addresses are shown.
  select.addEventListener("change", () => { if (from && to) go(); });
  $("all-connections").addEventListener("change", () => { if (from && to) go(); });
}

// A transaction id shown as a button that narrows the flow list to it; an address as a link to its page.
function nodeLink(id, showTransaction) {
  if (!looksLikeTxid(id)) return addressLink(id);
  return el("button", { type: "button", class: "link-button mono", title: id, dataset: { txid: id },
    onclick: () => showTransaction(id) }, idText(id).textContent);
}

// Whether the store holds a node for `address` (asked only when no path was found).
async function known(address) {
  const answer = await getJson(`${addressPath("network", address)}?steps=1&order=time`);
  return Boolean(answer?.nodes?.[0]?.id);
}

async function summary(answer, edges) {
  const box = $("summary").querySelector(".body");
  const self = answer.nodes?.[0];
  const ids = new Set(edges.flatMap((e) => [e.from, e.to]));
  const txs = [...ids].filter(looksLikeTxid).length;
  const fromKnown = Boolean(self && self.id);
  const toKnown = edges.length > 0 || await known(to).catch(() => true);
  const way = all ? "" : " along flows that follow time";
  box.replaceChildren(...[
    fromKnown ? null : el("div", { class: "state notice", dataset: { state: "unknown" } },
      "The first address is not in the store: no walk has met it, or it was typed wrongly."),
    toKnown ? null : el("div", { class: "state notice", dataset: { state: "unknown-to" } },
      "The second address is not in the store: no walk has met it, or it was typed wrongly."),
    edges.length === 0
      ? el("div", { class: "state", dataset: { state: "empty" } },
        `No walk of at most ${steps} steps${way} leads from the first address to the second in the stored graph.`
        + (steps < 64 && fromKnown && toKnown ? " A higher step limit may find one." : ""))
      : null,
    el("dl", { class: "kv" },
      el("dt", {}, "From"), el("dd", {}, addressLink(from, { full: true })),
      el("dt", {}, "To"), el("dd", {}, addressLink(to, { full: true })),
      el("dt", {}, "Step limit"), el("dd", {}, String(steps)),
      el("dt", {}, "Flows"), el("dd", {}, all ? "every stored flow, whatever its block" : "only flows that follow time"),
      el("dt", {}, "On the paths"), el("dd", {},
        `${counted(edges.length, "flow")} through ${counted(txs, "transaction")} and `
        + `${counted(Math.max(0, ids.size - txs), "address", "addresses")}`)),
  ].filter(Boolean));
}

function sankey(answer) {
  const box = $("sankey-canvas");
  const notice = $("sankey-notice");
  const prepared = prepareSankey(pathSankey(answer, to));
  // Every node is reached from "from", so a flow into it turns back: set aside, "from" stays at the left.
  const start = prepared.nodes.find((n) => n.name === from)?.index;
  const back = prepared.links.filter((l) => l.target === start && from !== to);
  if (back.length) {
    prepared.links = prepared.links.filter((l) => !back.includes(l));
    prepared.dropped.push(...back.map((l) => ({ source: prepared.nodes[l.source].node, target: prepared.nodes[l.target].node, value: l.value, reason: "cycle" })));
  }
  if (prepared.dropped.length) {
    const names = new Map(prepared.nodes.map((n) => [n.node, n.name]));
    notice.replaceChildren(el("details", { class: "banner notice", dataset: { dropped: prepared.dropped.length } },
      el("summary", {}, `${formatCount(prepared.dropped.length)} of the flows turn back and are left out of the diagram. Show them`),
      table([
        { head: "From", cell: (l) => addressOrId(names.get(l.source)) },
        { head: "To", cell: (l) => addressOrId(names.get(l.target)) },
        { head: "Amount", num: true, cell: (l) => formatCoins(l.value) },
      ], prepared.dropped.slice(0, 200))));
  } else {
    notice.replaceChildren();
  }
  if (prepared.links.length === 0) return showState(box, "empty", "No flows to draw.");
  try {
    box.dataset.links = String(drawSankey(box, prepared, { ends: ENDS, fromLeft: true, self: from }));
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
  // The two ends stand out by a heavier border and say which end they are.
  data.nodes = data.nodes.filter((n) => n.id).map((n) => (ENDS.has(n.id)
    ? { ...n, label: `${ENDS.get(n.id)}: ${n.label ?? n.id}`, end: ENDS.get(n.id), borderWidth: 4, font: { bold: true } } : n));
  box.dataset.ends = data.nodes.filter((n) => n.end).map((n) => n.end).join(",");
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
  show = sortableFlows(box, [
    { head: "From", cell: (e) => nodeLink(e.from, showTransaction) },
    { head: "To", cell: (e) => nodeLink(e.to, showTransaction) },
    { head: "Amount", key: "amount", num: true, cell: (e) => formatCoins(e.label), sort: (e) => e.label },
    { head: "Block", key: "height", num: true, cell: (e) => blockLink(e.blockheight), sort: (e) => e.blockheight },
    { head: "Date", key: "date", cell: (e) => blockDate(e.blockheight), sort: (e) => blockTime(e.blockheight) },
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
  await loadBlockDates(edges.map((e) => e.blockheight));
  for (const line of document.querySelectorAll("[data-line]")) {
    line.textContent = all
      ? `Every stored flow on a walk of at most ${counted(steps, "step")} from "from" to "to", whatever its block.`
      : `Value that went from "from" to "to", each flow in the same block as the one before or later, up to ${counted(steps, "step")}.`;
  }
  mountExports($("flows"), { name: `path-${from}-${to}-${steps}`, answer, graph: graphOfNetwork(answer) });
  await summary(answer, edges);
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
