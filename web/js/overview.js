// The overview: the store's counts, the latest blocks, transactions and
// addresses, the known addresses (searchable) and, on demand, the transaction
// graph the API lists, drawn where it connects.

import { api } from "./api.js";
import {
  el, mountHeader, showState, showError, pagedTable, table, addressLink, formatTime,
  formatCount, addressUrl, txLink, blockLink, txUrl,
} from "./ui.js";
import { networkData, drawOrEmpty } from "./network.js";
import { labelMatches, labelsReady } from "./labels.js";
import { mountExports, graphOfTxs, graphOfAddresses, graphOfNodes, graphOfNetwork } from "./exports.js";
import { coins, decodedCell, outputTotal } from "./txValues.js";
import { onStoredHeightChange } from "./walkState.js";

mountHeader("overview");

const $ = (id) => document.getElementById(id);
const body = (id) => $(id).querySelector(".body");
const setStat = (id, value) => { $(id).textContent = value; };

async function counts() {
  try {
    const stats = await api.stats();
    setStat("stat-blocks", formatCount(stats.blocks));
    setStat("stat-transactions", formatCount(stats.transactions));
    setStat("stat-addresses", formatCount(stats.addresses));
    setStat("stat-edges", formatCount(stats.flows));
    setStat("stat-nodes", formatCount(stats.nodes));
    setStat("stat-labels", formatCount(stats.labels));
    setStat("stat-height", stats.storedHeight === null ? "none" : formatCount(stats.storedHeight));
  } catch (err) {
    showError(null, err);
  }
}

async function latestBlocks() {
  const box = body("last-blocks");
  showState(box, "loading", "Loading the latest blocks…");
  const pages = [];  // the `before` of each page shown, to go back
  const show = async (before) => {
    const blocks = (await api.blocks(before)) ?? [];
    if (blocks.length === 0 && before === undefined) {
      return showState(box, "empty", "No blocks stored yet. Run chainflow -explore to walk the chain.");
    }
    const older = blocks.length ? blocks[blocks.length - 1].height : null;
    box.replaceChildren(table([
      { head: "Height", num: true, cell: (b) => blockLink(b.height) },
      { head: "Hash", cell: (b) => blockLink(b.hash) },
      { head: "Time", cell: (b) => formatTime(new Date(b.time * 1000).toISOString()) },
      { head: "Recorded", num: true, cell: (b) => formatCount(b.txCount) },
      { head: "Size", num: true, cell: (b) => `${formatCount(b.size)} B` },
    ], blocks), el("div", { class: "pager" }, el("span", {}, "The walk records each transaction after a block's first, once per input."),
      el("span", { class: "buttons" },
        el("button", { class: "secondary", type: "button", disabled: pages.length === 0,
          onclick: () => { pages.pop(); show(pages[pages.length - 1]).catch((err) => showError(box, err)); } }, "‹ Newer"),
        el("button", { class: "secondary", type: "button", disabled: older === null || older === 0 || blocks.length < 25,
          onclick: () => { pages.push(older); show(older).catch((err) => showError(box, err)); } }, "Older ›"))));
  };
  try {
    await show(undefined);
  } catch (err) {
    showError(box, err);
  }
}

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
      { head: "Value", num: true, cell: (t) => decodedCell(t.txid, (d) => coins(outputTotal(d))) },
      { head: "Block", num: true, cell: (t) => blockLink(t.blockheight) },
      { head: "Time", cell: (t) => formatTime(t.datef) },
    ], txs));
    mountExports($("last-tx"), { name: "latest-transactions", answer: txs, graph: graphOfTxs(txs) });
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

// The part of a graph answer that connects: the edges whose two ends are
// among the nodes sent, and those ends. The API cuts nodes and edges apart,
// so many nodes may come without any of their edges.
function connectedPart(data) {
  const ids = new Set(data.nodes.map((n) => n.id));
  const edges = data.edges.filter((e) => ids.has(e.from) && ids.has(e.to));
  const linked = new Set(edges.flatMap((e) => [e.from, e.to]));
  return { nodes: data.nodes.filter((n) => linked.has(n.id)), edges };
}

async function wholeGraph() {
  const box = $("graph-canvas");
  const caption = $("graph-caption");
  const progress = $("graph-progress");
  const draw = $("graph-draw");
  draw.disabled = true;
  box.hidden = false;
  showState(box, "loading", "Loading the transaction graph…");
  try {
    const answer = await api.map();
    const all = networkData(answer);
    mountExports($("graph"), { name: "graph", answer, graph: graphOfNetwork(answer) });
    const data = connectedPart(all);
    const capped = all.nodes.length >= 10000 || all.edges.length >= 10000 ? " (the API sends at most 10,000 of each)" : "";
    const apart = all.nodes.length - data.nodes.length;
    const apartText = apart > 0 ? ` ${formatCount(apart)} nodes without any of their edges among those sent are left out.` : "";
    caption.textContent = `${formatCount(data.nodes.length)} connected nodes and ${formatCount(data.edges.length)} flows of `
      + `${formatCount(all.nodes.length)} nodes and ${formatCount(all.edges.length)} edges sent${capped}.${apartText} `
      + "Drag to move, scroll to zoom, hover for details.";
    showState(box, "loading", `Laying out ${formatCount(data.nodes.length)} nodes…`);
    const network = await drawOrEmpty(box, data, "Nothing to draw: no flow connects two of the nodes sent.", {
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
    draw.hidden = true;
    $("graph-fit").hidden = !network;
    $("graph-fit").onclick = () => network && network.fit({ animation: { duration: 400 } });
  } catch (err) {
    caption.textContent = "";
    draw.disabled = false;
    showError(box, err);
  }
}

counts();
latestBlocks();
latestTransactions();
latestAddresses();
knownAddresses();
$("graph-draw").addEventListener("click", wholeGraph);
// New blocks stored: the listings are read again; the graph, a heavy view, is
// only offered again.
onStoredHeightChange(() => {
  counts();
  latestBlocks();
  latestTransactions();
  latestAddresses();
  const draw = $("graph-draw");
  if (draw.hidden) {
    draw.textContent = "new blocks: refresh";
    draw.hidden = false;
    draw.disabled = false;
  }
});
