// The address page: one address's upstream network and its Sankey diagram.
// Reached as address.html?a=ADDRESS; without one it offers a choice.

import { api } from "./api.js";
import {
  el, mountHeader, showState, showError, pagedTable, table, addressLink, idText, formatAmount, formatCount,
  addressUrl,
} from "./ui.js";
import { networkData, drawOrEmpty } from "./network.js";
import { prepareSankey, looksLikeTxid } from "./sankeyData.js";
import { drawSankey } from "./sankeyChart.js";

const headerInput = mountHeader("address");
const $ = (id) => document.getElementById(id);
const address = (new URLSearchParams(location.search).get("a") ?? "").trim();

const nodeLink = (id) => (looksLikeTxid(id) ? idText(id) : addressLink(id));

async function pick() {
  $("pick").hidden = false;
  $("pick-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const a = $("pick-input").value.trim();
    if (a) location.assign(addressUrl(a));
  });
  const box = $("pick-list");
  showState(box, "loading", "Loading addresses…");
  try {
    const addresses = (await api.lastAddr()) ?? [];
    if (addresses.length === 0) return showState(box, "empty", "No addresses stored yet.");
    box.replaceChildren(table([{ head: "Address", cell: (a) => addressLink(a.hash, { full: true }) }], addresses));
  } catch (err) {
    showError(box, err);
  }
}

function summary(data) {
  const box = $("summary").querySelector(".body");
  const self = data.nodes[0];
  const known = self && self.id;
  const into = data.edges.filter((e) => e.to === address);
  const received = data.rawEdges.filter((e) => e.to === address).reduce((sum, e) => sum + (Number(e.label) || 0), 0);
  const upstream = data.nodes.slice(1);
  box.replaceChildren(...[
    known ? null : el("div", { class: "state notice", dataset: { state: "unknown" } },
      "This address is not in the store: no walk has met it, or it was typed wrongly."),
    el("dl", { class: "kv" },
      el("dt", {}, "Address"), el("dd", { class: "mono" }, address),
      el("dt", {}, "First seen in block"), el("dd", {}, known ? self.group : "—"),
      el("dt", {}, "Paid by"), el("dd", {}, `${formatCount(into.length)} value flows, ${formatAmount(received)} in total`),
      el("dt", {}, "Upstream"), el("dd", {},
        `${formatCount(upstream.filter((n) => n.type === "tx").length)} transactions, `
        + `${formatCount(upstream.filter((n) => n.type === "address").length)} addresses, `
        + `${formatCount(data.edges.length)} flows`)),
  ].filter(Boolean));
}

function network(data) {
  const box = $("network-canvas");
  const caption = $("network-caption");
  const self = data.nodes[0];
  if (!self || !self.id) {
    showState(box, "empty", "Nothing to draw: the store holds no node for this address.");
    return;
  }
  if (data.edges.length === 0) caption.textContent = "No value flowed into this address in the stored graph.";
  else caption.textContent = `${formatCount(data.nodes.length)} nodes and ${formatCount(data.edges.length)} edges. Click an address to open it.`;
  drawOrEmpty(box, data, "Nothing to draw.", {
    onNode: (node) => {
      if (node.type === "address" && node.id && node.id !== address) location.assign(addressUrl(node.id));
    },
  });
}

function flows(data) {
  const box = $("flows").querySelector(".body");
  pagedTable(box, [
    { head: "From", cell: (e) => nodeLink(e.from) },
    { head: "To", cell: (e) => nodeLink(e.to) },
    { head: "Amount", num: true, cell: (e) => formatAmount(e.label) },
    { head: "Block", num: true, cell: (e) => e.blockheight },
    { head: "Transaction", cell: (e) => idText(e.txid) },
  ], { pageSize: 20, noun: "flows", empty: "No value flowed into this address." })(data.rawEdges);
}

async function loadNetwork() {
  showState($("summary").querySelector(".body"), "loading", "Building the upstream network…");
  showState($("network-canvas"), "loading", "Building the upstream network…");
  showState($("flows").querySelector(".body"), "loading", "Loading…");
  try {
    const answer = await api.addressNetwork(address);
    const data = networkData(answer);
    data.rawEdges = Array.isArray(answer?.edges) ? answer.edges : [];
    summary(data);
    network(data);
    flows(data);
  } catch (err) {
    showError($("summary").querySelector(".body"), err);
    showError($("network-canvas"), err);
    showError($("flows").querySelector(".body"), err);
  }
}

function droppedNotice(prepared) {
  const notice = $("sankey-notice");
  if (prepared.dropped.length === 0) return notice.replaceChildren();
  const name = (number) => prepared.nodes.find((n) => n.node === number)?.name ?? `#${number}`;
  const why = { cycle: "closes a cycle", loop: "flows into itself", "unknown node": "names no node", "bad value": "has no usable amount" };
  notice.replaceChildren(el("details", { class: "banner notice", dataset: { dropped: prepared.dropped.length } },
    el("summary", {}, `${formatCount(prepared.dropped.length)} of the flows are left out of the diagram, `
      + "because a Sankey diagram cannot show flows that turn back. Show them"),
    table([
      { head: "From", cell: (l) => nodeLink(name(l.source)) },
      { head: "To", cell: (l) => nodeLink(name(l.target)) },
      { head: "Amount", num: true, cell: (l) => formatAmount(l.value) },
      { head: "Left out because it", cell: (l) => why[l.reason] ?? l.reason },
    ], prepared.dropped.slice(0, 200))));
}

async function loadSankey() {
  const box = $("sankey-canvas");
  showState(box, "loading", "Building the Sankey diagram…");
  let prepared;
  try {
    prepared = prepareSankey(await api.addressSankey(address));
  } catch (err) {
    return showError(box, err);
  }
  droppedNotice(prepared);
  if (prepared.links.length === 0) {
    const unknown = prepared.nodes.length <= 1 && !prepared.nodes[0]?.name;
    return showState(box, "empty", unknown ? "No flows: the store holds nothing for this address."
      : "No value flowed into this address in the stored graph.");
  }
  try {
    const drawn = drawSankey(box, prepared);
    box.dataset.links = String(drawn);
  } catch (err) {
    // d3-sankey throws on what it cannot lay out ("circular link", "missing: …").
    showState(box, "error", `The Sankey diagram cannot be drawn: ${err && err.message ? err.message : err}.`);
  }
}

if (!address) {
  pick();
} else {
  document.title = `chainflow · ${address}`;
  headerInput.value = address;
  $("title").replaceChildren("Address ", el("small", { class: "mono", style: "word-break: break-all" }, address));
  $("details").hidden = false;
  loadSankey();
  loadNetwork();
}
