// Downloads of what a view shows, built in the page from the answers it already
// holds: the edges and the nodes as CSV, the API's answer as JSON exactly as it
// was sent, and the graph as GraphML (for Gephi, Cytoscape, networkx).
//
// A view hands over its graph in one neutral form,
//   { nodes: [{id, type, group}], edges: [{from, to, txid, amount, blockheight}] },
// made by one of the graphOf… helpers below from an API answer, and calls
//   mountExports(card, { name, answer, graph })
// to put the download buttons under the card's heading (a second call replaces
// them). `name` goes into the file names: chainflow-NAME-edges.csv,
// chainflow-NAME-nodes.csv, chainflow-NAME.json, chainflow-NAME.graphml.

import { sentText } from "./api.js";
import { labelText } from "./labels.js";

const TXID = /^[0-9a-f]{64}$/i;
const kindOf = (id) => (TXID.test(id) ? "tx" : "address");
const text = (v) => (v === undefined || v === null ? "" : String(v));

// Adds the endpoints of every edge that the node list lacks, so each edge
// names nodes of the graph.
function complete(nodes, edges) {
  const seen = new Set();
  const all = [];
  for (const n of nodes) {
    if (!n || seen.has(text(n.id))) continue;
    seen.add(text(n.id));
    all.push({ id: text(n.id), type: text(n.type) || kindOf(text(n.id)), group: text(n.group) });
  }
  for (const e of edges) {
    for (const id of [e.from, e.to]) {
      if (seen.has(id)) continue;
      seen.add(id);
      all.push({ id, type: kindOf(id), group: "" });
    }
  }
  return { nodes: all, edges };
}

const edgeOf = (e) => ({ from: text(e.from), to: text(e.to), txid: text(e.txid), amount: e.label ?? e.amount ?? "", blockheight: text(e.blockheight) });

// A graph answer ({nodes, edges}: /map, /address/network/…).
export function graphOfNetwork(answer) {
  const edges = (Array.isArray(answer?.edges) ? answer.edges : []).map(edgeOf);
  return complete(Array.isArray(answer?.nodes) ? answer.nodes : [], edges);
}

// Sankey data ({nodes: [{node, name}], links: [{source, target, value}]}): the
// node numbers become the names they stand for; links carry only amounts.
// With `network`, the graph answer of the same tree, each link takes the txid
// and height of the edge between its two ends that carries its amount.
export function graphOfSankey(answer, network) {
  const names = new Map((Array.isArray(answer?.nodes) ? answer.nodes : []).map((n) => [n.node, text(n.name)]));
  const nodes = [...names.values()].filter((name, i, all) => all.indexOf(name) === i).map((id) => ({ id }));
  const edgesOf = new Map();
  for (const e of Array.isArray(network?.edges) ? network.edges : []) {
    const key = `${text(e.from)}\n${text(e.to)}`;
    if (!edgesOf.has(key)) edgesOf.set(key, []);
    edgesOf.get(key).push(e);
  }
  const edges = (Array.isArray(answer?.links) ? answer.links : []).map((l) => {
    const from = names.get(l.source) ?? `#${l.source}`;
    const to = names.get(l.target) ?? `#${l.target}`;
    const candidates = edgesOf.get(`${from}\n${to}`) ?? [];
    const edge = candidates.find((e) => Number(e.label) === Number(l.value)) ?? candidates[0];
    return { from, to, txid: text(edge?.txid), amount: l.value, blockheight: text(edge?.blockheight) };
  });
  return complete(nodes, edges);
}

// A list of nodes (/alladdresses).
export const graphOfNodes = (list) => complete(Array.isArray(list) ? list : [], []);

// A list of address records (/lastaddr).
export const graphOfAddresses = (list) =>
  complete((Array.isArray(list) ? list : []).map((a) => ({ id: a.hash, type: "address" })), []);

// A list of transaction records (/lasttx): each an edge from its input address to its output address.
export const graphOfTxs = (list) => complete([], (Array.isArray(list) ? list : []).map((t) => ({
  from: text(t.from), to: text(t.to), txid: text(t.txid), amount: t.amount ?? "", blockheight: text(t.blockheight),
})));

// A transaction's answer (/tx/…): the edges into it and out of it.
export const graphOfTxDetail = (answer) =>
  complete([], [...(answer?.in ?? []), ...(answer?.out ?? [])].map(edgeOf));

// A block record (/block/…): its transactions, as nodes of its height.
export const graphOfBlock = (block) =>
  complete([...new Set(block?.txid ?? [])].map((id) => ({ id, type: "tx", group: text(block.height) })), []);

// One CSV field (RFC 4180): quoted when it holds a comma, a quote or a line end.
export function csvField(value) {
  const s = text(value);
  return /[",\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

const csv = (header, rows) => [header.join(","), ...rows.map((r) => r.map(csvField).join(","))].join("\r\n") + "\r\n";

export const edgesCsv = (graph) =>
  csv(["from", "to", "txid", "amount", "blockheight"], graph.edges.map((e) => [e.from, e.to, e.txid, e.amount, e.blockheight]));

// Each node with its labels (joined by ", "), as the page shows them.
export const nodesCsv = (graph) =>
  csv(["id", "type", "group", "labels"], graph.nodes.map((n) => [n.id, n.type, n.group, labelText(n.id)]));

// Text for XML: the five special characters escaped, characters XML cannot hold dropped.
export function xmlText(value) {
  return text(value)
    .replace(/[^\t\n\r\u0020-\uD7FF\uE000-\uFFFD\u{10000}-\u{10FFFF}]/gu, "")
    .replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;").replace(/'/g, "&apos;");
}

// The graph as GraphML: directed, node attributes type, group and labels,
// edge attributes txid, amount (a double) and blockheight (a long), each
// written only where it has a value.
export function graphml(graph) {
  const data = (key, value) => (value === "" || value === undefined || value === null ? "" : `<data key="${key}">${xmlText(value)}</data>`);
  const lines = [
    '<?xml version="1.0" encoding="UTF-8"?>',
    '<graphml xmlns="http://graphml.graphdrawing.org/xmlns" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"'
      + ' xsi:schemaLocation="http://graphml.graphdrawing.org/xmlns http://graphml.graphdrawing.org/xmlns/1.0/graphml.xsd">',
    '  <key id="type" for="node" attr.name="type" attr.type="string"/>',
    '  <key id="group" for="node" attr.name="group" attr.type="string"/>',
    '  <key id="labels" for="node" attr.name="labels" attr.type="string"/>',
    '  <key id="txid" for="edge" attr.name="txid" attr.type="string"/>',
    '  <key id="amount" for="edge" attr.name="amount" attr.type="double"/>',
    '  <key id="blockheight" for="edge" attr.name="blockheight" attr.type="long"/>',
    '  <graph id="chainflow" edgedefault="directed">',
  ];
  for (const n of graph.nodes) {
    lines.push(`    <node id="${xmlText(n.id)}">${data("type", n.type)}${data("group", n.group)}${data("labels", labelText(n.id))}</node>`);
  }
  graph.edges.forEach((e, i) => {
    const amount = Number.isFinite(Number(e.amount)) && e.amount !== "" ? String(Number(e.amount)) : "";
    const height = /^-?\d+$/.test(text(e.blockheight)) ? text(e.blockheight) : "";
    lines.push(`    <edge id="e${i}" source="${xmlText(e.from)}" target="${xmlText(e.to)}">`
      + `${data("txid", e.txid)}${data("amount", amount)}${data("blockheight", height)}</edge>`);
  });
  lines.push("  </graph>", "</graphml>");
  return lines.join("\n") + "\n";
}

function download(fileName, type, content) {
  const url = URL.createObjectURL(new Blob([content], { type }));
  const a = Object.assign(document.createElement("a"), { href: url, download: fileName });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

// Puts the four download buttons under the heading of `card` (an element
// holding an h2), for `graph` (the neutral form above) and `answer` (the API's
// answer the view shows, downloaded as JSON exactly as it came). A view with
// nothing to download (no nodes, no edges) gets no buttons: null.
export function mountExports(card, { name, answer, graph }) {
  card.querySelector(":scope > .exports")?.remove();
  if (!graph || (graph.nodes.length === 0 && graph.edges.length === 0)) return null;
  const file = `chainflow-${String(name).replace(/[^\w.-]+/g, "_")}`;
  const formats = [
    ["edges-csv", "Edges CSV", () => download(`${file}-edges.csv`, "text/csv;charset=utf-8", edgesCsv(graph))],
    ["nodes-csv", "Nodes CSV", () => download(`${file}-nodes.csv`, "text/csv;charset=utf-8", nodesCsv(graph))],
    ["json", "JSON", () => download(`${file}.json`, "application/json", (sentText(answer) ?? JSON.stringify(answer)) + "\n")],
    ["graphml", "GraphML", () => download(`${file}.graphml`, "application/graphml+xml", graphml(graph))],
  ];
  const bar = document.createElement("div");
  bar.className = "exports";
  bar.dataset.export = name;
  bar.append(Object.assign(document.createElement("span"), { className: "hint", textContent: "Download" }));
  for (const [format, title, save] of formats) {
    const button = Object.assign(document.createElement("button"), { type: "button", className: "secondary small", textContent: title });
    button.dataset.format = format;
    button.addEventListener("click", save);
    bar.append(button);
  }
  card.querySelector(":scope > .exports")?.remove();
  const heading = card.querySelector(":scope > h2");
  if (heading) heading.after(bar);
  else card.prepend(bar);
  return bar;
}
