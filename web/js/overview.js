// The overview: latest transactions and addresses, the known addresses
// (searchable) and the whole transaction graph.

import { api } from "./api.js";
import {
  mountHeader, showState, showError, pagedTable, table, addressLink, formatAmount, formatTime,
  formatCount, addressUrl, txLink, blockLink, txUrl,
} from "./ui.js";
import { networkData, drawOrEmpty } from "./network.js";
import { labelMatches, labelsReady } from "./labels.js";
import { mountExports, graphOfTxs, graphOfAddresses, graphOfNodes, graphOfNetwork } from "./exports.js";

mountHeader("overview");

const $ = (id) => document.getElementById(id);
const body = (id) => $(id).querySelector(".body");
const setStat = (id, value) => { $(id).textContent = value; };

async function latestTransactions() {
  const box = body("last-tx");
  showState(box, "loading", "Loading the latest transactions…");
  try {
    const txs = (await api.lastTx()) ?? [];
    if (txs.length === 0) return showState(box, "empty", "No transactions stored yet. Run chainflow -explore to walk the chain.");
    box.replaceChildren(table([
      { head: "Transaction", cell: (t) => txLink(t.txid, [8, 4]) },
      { head: "From", cell: (t) => addressLink(t.from, { short: [6, 4] }) },
      { head: "To", cell: (t) => addressLink(t.to, { short: [6, 4] }) },
      { head: "Block", num: true, cell: (t) => blockLink(t.blockheight) },
      { head: "Time", cell: (t) => formatTime(t.datef) },
    ], txs));
    mountExports($("last-tx"), { name: "latest-transactions", answer: txs, graph: graphOfTxs(txs) });
    const heights = txs.map((t) => Number(t.blockheight)).filter(Number.isFinite);
    if (heights.length) setStat("stat-height", formatCount(Math.max(...heights)));
  } catch (err) {
    showError(box, err);
  }
}

async function latestAddresses() {
  const box = body("last-addr");
  showState(box, "loading", "Loading the latest addresses…");
  try {
    const addresses = (await api.lastAddr()) ?? [];
    if (addresses.length === 0) return showState(box, "empty", "No addresses stored yet.");
    box.replaceChildren(table([
      { head: "Address", cell: (a) => addressLink(a.hash, { full: true }) },
      { head: "Amount", num: true, cell: (a) => formatAmount(a.amount) },
      { head: "Bittrex", cell: (a) => (a.inbittrex ? "yes" : "no") },
    ], addresses));
    mountExports($("last-addr"), { name: "latest-addresses", answer: addresses, graph: graphOfAddresses(addresses) });
  } catch (err) {
    showError(box, err);
  }
}

async function knownAddresses() {
  const box = body("addresses");
  const filter = $("address-filter");
  const hint = $("addresses-hint");
  showState(box, "loading", "Loading the known addresses…");
  const show = pagedTable(box, [
    { head: "Address", cell: (n) => addressLink(n.id, { full: true }) },
    { head: "First seen in block", num: true, cell: (n) => n.group },
    { head: "Weight", num: true, cell: (n) => n.value },
  ], { pageSize: 15, noun: "addresses", empty: "No address matches." });
  try {
    const nodes = (await api.allAddresses()) ?? [];
    setStat("stat-addresses", formatCount(nodes.length));
    hint.textContent = nodes.length >= 10000 ? "the first 10,000 the API lists" : "";
    if (nodes.length === 0) return showState(box, "empty", "No addresses known yet.");
    mountExports($("addresses"), { name: "known-addresses", answer: nodes, graph: graphOfNodes(nodes) });
    const apply = () => {
      const q = filter.value.trim().toLowerCase();
      show(q ? nodes.filter((n) => String(n.id).toLowerCase().includes(q) || String(n.label).toLowerCase().includes(q)
        || labelMatches(n.id, q)) : nodes);
    };
    // The header search sends a label of several addresses here as ?q=.
    const asked = new URLSearchParams(location.search).get("q");
    if (asked && !filter.value) filter.value = asked;
    labelsReady().then(() => { if (filter.value) apply(); });
    filter.addEventListener("input", apply);
    filter.addEventListener("keydown", (event) => {
      // Enter on a search that names exactly one address opens it.
      if (event.key !== "Enter") return;
      const q = filter.value.trim();
      const hits = nodes.filter((n) => String(n.id).includes(q));
      if (q && hits.length === 1) location.assign(addressUrl(hits[0].id));
    });
    apply();
  } catch (err) {
    showError(box, err);
  }
}

async function wholeGraph() {
  const box = $("graph-canvas");
  const caption = $("graph-caption");
  const progress = $("graph-progress");
  showState(box, "loading", "Loading the transaction graph…");
  try {
    const answer = await api.map();
    const data = networkData(answer);
    mountExports($("graph"), { name: "graph", answer, graph: graphOfNetwork(answer) });
    setStat("stat-nodes", formatCount(data.nodes.length));
    setStat("stat-edges", formatCount(data.edges.length));
    const capped = data.nodes.length >= 10000 || data.edges.length >= 10000 ? " (the API sends at most 10,000 of each)" : "";
    const ids = new Set(data.nodes.map((n) => n.id));
    const linked = new Set();
    for (const e of data.edges) if (ids.has(e.from) && ids.has(e.to)) { linked.add(e.from); linked.add(e.to); }
    const alone = data.nodes.length - linked.size;
    // The API cuts nodes and edges apart, so a node may come without its edges.
    const aloneText = alone > 0 && capped ? ` ${formatCount(alone)} of the nodes have none of their edges among those sent; they stand apart.` : "";
    caption.textContent = `${formatCount(data.nodes.length)} nodes and ${formatCount(data.edges.length)} edges${capped}.${aloneText} Drag to move, scroll to zoom, hover for details.`;
    showState(box, "loading", `Laying out ${formatCount(data.nodes.length)} nodes…`);
    const network = await drawOrEmpty(box, data, "The graph is empty: nothing has been walked yet.", {
      progress: (text) => {
        progress.textContent = text ?? "";
        const state = box.querySelector('[data-state="loading"]');
        if (state && text) state.textContent = text;
      },
      onNode: (node) => {
        if (node.type === "address" && node.id) location.assign(addressUrl(node.id));
        else if (node.type === "tx" && node.id) location.assign(txUrl(node.id));
        else caption.textContent = `Transaction ${node.id}, first seen in block ${node.group}.`;
      },
    });
    $("graph-fit").onclick = () => network && network.fit({ animation: { duration: 400 } });
  } catch (err) {
    caption.textContent = "";
    showError(box, err);
  }
}

latestTransactions();
latestAddresses();
knownAddresses();
wholeGraph();
