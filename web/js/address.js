// The address page: one address's upstream network and its Sankey diagram.
// Reached as address.html?a=ADDRESS; without one it offers a choice.

import { api } from "./api.js";
import {
  el, mountHeader, showState, showError, pagedTable, table, addressLink, formatAmount, formatCount,
  addressUrl, counted, txLink, blockLink,
} from "./ui.js";
import { labelsReady, showAddressLabels } from "./labels.js";
import { mountExports, graphOfNetwork, graphOfSankey } from "./exports.js";
import { networkData, drawOrEmpty, stepsById, networkWithin } from "./network.js";
import { prepareSankey, looksLikeTxid, stepsToAddress, withinSteps, depthForBudget } from "./sankeyData.js";
import { drawSankey } from "./sankeyChart.js";

const headerInput = mountHeader("address");
const $ = (id) => document.getElementById(id);
const address = (new URLSearchParams(location.search).get("a") ?? "").trim();

// An address deep in a long chain can have tens of thousands of upstream
// flows. The diagrams open on the steps nearest the address that fit this
// many flows; the step choice shows more.
const FLOW_BUDGET = 60;
const SLOW = "Building… an address with a long history takes a while.";

const nodeLink = (id) => (looksLikeTxid(id) ? txLink(id) : addressLink(id));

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

// The step choice shared by both diagrams. It is set up by whichever answer
// comes first; a change redraws every diagram that has its data.
const scope = {
  select: null,
  redraw: [],
  depth() {
    if (!this.select) return Infinity;
    return this.select.value === "all" ? Infinity : Number(this.select.value);
  },
  offer(depth, deepest) {
    if (this.select) return;
    this.select = $("depth");
    const choices = Array.from({ length: deepest }, (_, i) => i + 1);
    this.select.replaceChildren(...choices.map((d) => el("option", { value: d }, String(d))), el("option", { value: "all" }, "all"));
    this.select.value = depth === Infinity ? "all" : String(depth);
    $("depth-controls").hidden = depth === Infinity && deepest <= 1;
    this.select.addEventListener("change", () => this.redraw.forEach((draw) => draw()));
  },
};

function summary(data) {
  const box = $("summary").querySelector(".body");
  const self = data.nodes[0];
  const known = self && self.id;
  const into = data.rawEdges.filter((e) => e.to === address);
  const received = into.reduce((sum, e) => sum + (Number(e.label) || 0), 0);
  const upstream = data.nodes.slice(1);
  box.replaceChildren(...[
    known ? null : el("div", { class: "state notice", dataset: { state: "unknown" } },
      "This address is not in the store: no walk has met it, or it was typed wrongly."),
    el("dl", { class: "kv" },
      el("dt", {}, "Address"), el("dd", { class: "mono" }, address),
      el("dt", {}, "First seen in block"), el("dd", {}, known ? self.group : "—"),
      el("dt", {}, "Paid by"), el("dd", {}, `${counted(into.length, "value flow")}, ${formatAmount(received)} in total`),
      el("dt", {}, "Upstream"), el("dd", {},
        `${counted(upstream.filter((n) => n.type === "tx").length, "transaction")}, `
        + `${counted(upstream.filter((n) => n.type === "address").length, "address", "addresses")}, `
        + `${counted(data.edges.length, "flow")}`)),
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
  if (data.edges.length === 0) {
    caption.textContent = "No value flowed into this address in the stored graph.";
    drawOrEmpty(box, data, "Nothing to draw.").catch((err) => showError(box, err));
    return;
  }
  // The address itself stands out by a heavier border.
  data.nodes[0] = { ...self, borderWidth: 4, font: { bold: true } };
  const steps = stepsById(data.edges, address);
  const { depth, deepest } = depthForBudget(data.edges.map((e) => steps.get(e.to) ?? Infinity), FLOW_BUDGET);
  scope.offer(depth, deepest);
  let drawing = 0;
  const draw = async () => {
    const mine = ++drawing;
    const part = networkWithin(data, steps, scope.depth());
    caption.textContent = `${formatCount(part.nodes.length)} of ${formatCount(data.nodes.length)} nodes and `
      + `${formatCount(part.edges.length)} of ${formatCount(data.edges.length)} edges. Click an address to open it.`;
    showState(box, "loading", `Laying out ${formatCount(part.nodes.length)} nodes…`);
    delete box.dataset.drawn;
    try {
      await drawOrEmpty(box, part, "Nothing to draw.", {
        onNode: (node) => {
          if (node.type === "address" && node.id && node.id !== address) location.assign(addressUrl(node.id));
        },
        progress: (text) => {
          const state = mine === drawing && box.querySelector('[data-state="loading"]');
          if (state && text) state.textContent = text;
        },
      });
    } catch (err) {
      showError(box, err);
    }
  };
  scope.redraw.push(draw);
  return draw();
}

function flows(data) {
  const box = $("flows").querySelector(".body");
  pagedTable(box, [
    { head: "From", cell: (e) => nodeLink(e.from) },
    { head: "To", cell: (e) => nodeLink(e.to) },
    { head: "Amount", num: true, cell: (e) => formatAmount(e.label) },
    { head: "Block", num: true, cell: (e) => blockLink(e.blockheight) },
    { head: "Transaction", cell: (e) => txLink(e.txid) },
  ], { pageSize: 20, noun: "flows", empty: "No value flowed into this address." })(data.rawEdges);
}

async function loadNetwork() {
  showState($("summary").querySelector(".body"), "loading", SLOW);
  showState($("network-canvas"), "loading", SLOW);
  showState($("flows").querySelector(".body"), "loading", SLOW);
  try {
    const answer = await api.addressNetwork(address);
    const data = networkData(answer);
    mountExports($("network"), { name: `network-${address}`, answer, graph: graphOfNetwork(answer) });
    data.rawEdges = Array.isArray(answer?.edges) ? answer.edges : [];
    summary(data);
    flows(data);
    await network(data);
  } catch (err) {
    showError($("summary").querySelector(".body"), err);
    showError($("network-canvas"), err);
    showError($("flows").querySelector(".body"), err);
  }
}

function droppedNotice(prepared) {
  const notice = $("sankey-notice");
  if (prepared.dropped.length === 0) return notice.replaceChildren();
  const names = new Map(prepared.nodes.map((n) => [n.node, n.name]));
  const name = (number) => names.get(number) ?? `#${number}`;
  const why = { cycle: "closes a cycle", loop: "flows into itself", "unknown node": "names no node", "bad value": "has no usable amount" };
  const shown = prepared.dropped.slice(0, 200);
  return notice.replaceChildren(el("details", { class: "banner notice", dataset: { dropped: prepared.dropped.length } },
    el("summary", {}, `${formatCount(prepared.dropped.length)} of the flows are left out of the diagram, `
      + "because a Sankey diagram cannot show flows that turn back. Show them"),
    table([
      { head: "From", cell: (l) => nodeLink(name(l.source)) },
      { head: "To", cell: (l) => nodeLink(name(l.target)) },
      { head: "Amount", num: true, cell: (l) => formatAmount(l.value) },
      { head: "Left out because it", cell: (l) => why[l.reason] ?? l.reason },
    ], shown),
    shown.length < prepared.dropped.length ? el("p", {}, `The first ${shown.length} of them are listed.`) : null));
}

async function loadSankey() {
  const box = $("sankey-canvas");
  showState(box, "loading", SLOW);
  let prepared;
  try {
    const answer = await api.addressSankey(address);
    prepared = prepareSankey(answer);
    mountExports($("sankey"), { name: `sankey-${address}`, answer, graph: graphOfSankey(answer) });
    await labelsReady();
  } catch (err) {
    return showError(box, err);
  }
  droppedNotice(prepared);
  if (prepared.links.length === 0) {
    const unknown = prepared.nodes.length <= 1 && !prepared.nodes[0]?.name;
    return showState(box, "empty", unknown ? "No flows: the store holds nothing for this address."
      : "No value flowed into this address in the stored graph.");
  }
  const steps = stepsToAddress(prepared.nodes.length, prepared.links);
  const { depth, deepest } = depthForBudget(prepared.links.map((l) => steps[l.target]), FLOW_BUDGET);
  scope.offer(depth, deepest);
  const draw = () => {
    const links = withinSteps(prepared.links, steps, scope.depth());
    $("sankey-shown").textContent = `Showing ${formatCount(links.length)} of ${formatCount(prepared.links.length)} flows.`;
    try {
      box.dataset.links = String(drawSankey(box, { ...prepared, links }));
    } catch (err) {
      // d3-sankey throws on what it cannot lay out ("circular link", "missing: …").
      delete box.dataset.links;
      showState(box, "error", `The Sankey diagram cannot be drawn: ${err && err.message ? err.message : err}.`);
    }
  };
  scope.redraw.push(draw);
  draw();
}

if (!address) {
  pick();
} else {
  document.title = `chainflow · ${address}`;
  headerInput.value = address;
  $("title").replaceChildren("Address ", el("small", { class: "mono", style: "word-break: break-all" }, address));
  $("details").hidden = false;
  showAddressLabels($("address-labels"), address);
  loadSankey();
  loadNetwork();
}
