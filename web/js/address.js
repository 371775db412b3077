// The address page: one address's upstream and downstream trees, each as a
// Sankey diagram, a network and a list of flows, each direction with its own
// step choice. The trees follow time (order=time) unless "all connections" is
// on. Every choice asks the API for just those steps (?steps=N); "all" asks
// for the whole tree. Each direction opens on the most steps, up to 8, that
// show at most 300 flows. Reached as address.html?a=ADDRESS; without one it
// offers a choice.

import { api, getTree } from "./api.js";
import {
  el, mountHeader, showState, showError, table, addressLink, formatCount,
  addressUrl, counted, shortId, txLink, blockLink,
} from "./ui.js";
import { labelsReady, showAddressLabels } from "./labels.js";
import { showEntityLine } from "./entities.js";
import { mountExports, graphOfNetwork, graphOfSankey } from "./exports.js";
import { networkData, drawOrEmpty, nearestPart } from "./network.js";
import { prepareSankey, looksLikeTxid, mergeSmallFlows } from "./sankeyData.js";
import { drawSankey } from "./sankeyChart.js";
import { formatCoins } from "./amounts.js";
import { chooseSteps } from "./stepChoice.js";
import { sortableFlows } from "./flowList.js";
import { loadBlockDates, blockDate, blockTime } from "./blockDates.js";

const headerInput = mountHeader("address");
const $ = (id) => document.getElementById(id);
const address = (new URLSearchParams(location.search).get("a") ?? "").trim();

// A long history is easier to read a few steps at a time, and a few steps are
// quick to answer where the whole tree is not. The page opens on the most
// steps up to OPEN_MOST whose answer has at most OPEN_FLOWS flows.
const STEP_CHOICES = [1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 24, 32];
const OPEN_MOST = 8;
const OPEN_FLOWS = 300;
// A Sankey column shows this many nodes, the rest merged; a network opens on this many nodes.
const SANKEY_COLUMN = 40;
const NETWORK_OPEN = 500;
const SLOW = "Asking the API…";

// The trees follow time unless the "all connections" switch is on.
const timeOrder = () => !$("all-connections").checked;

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

// The flows of the trees shown, by transaction: what a click on a transaction lists.
const shownEdges = { up: [], down: [] };

function showTransaction(txid) {
  const card = $("tx-detail");
  const flows = [...shownEdges.up, ...shownEdges.down].filter((e) => e.from === txid || e.to === txid);
  const seen = new Set();
  const unique = flows.filter((e) => {
    const key = `${e.from}|${e.to}|${e.label}|${e.blockheight}`;
    return seen.has(key) ? false : (seen.add(key), true);
  });
  card.hidden = false;
  card.dataset.txid = txid;
  card.querySelector(".body").replaceChildren(
    el("dl", { class: "kv" }, el("dt", {}, "Transaction"), el("dd", { class: "mono", style: "word-break: break-all" }, txLink(txid, [64, 0]))),
    table([
      { head: "From", cell: (e) => nodeLink(e.from) },
      { head: "To", cell: (e) => nodeLink(e.to) },
      { head: "Amount", num: true, cell: (e) => formatCoins(e.label) },
      { head: "Block", num: true, cell: (e) => blockLink(e.blockheight) },
      { head: "Date", cell: (e) => blockDate(e.blockheight) },
    ], unique));
  card.scrollIntoView({ block: "nearest" });
}

function txButton(id) {
  if (!id) return el("span", { class: "mono muted" }, "—");
  const b = el("button", { type: "button", class: "mono tx-button", title: id }, shortId(id));
  b.addEventListener("click", () => showTransaction(id));
  return b;
}

function nodeLink(id) {
  return looksLikeTxid(id) ? txButton(id) : addressLink(id);
}

// Nodes for the edge ends an answer has no node for (a tree lists the node of
// each value it stepped into, not of the ends where it stopped).
function withEnds(data) {
  const known = new Set(data.nodes.map((n) => n.id));
  const nodes = [...data.nodes];
  for (const e of data.edges) {
    for (const id of [e.from, e.to]) {
      if (!id || known.has(id)) continue;
      known.add(id);
      const tx = looksLikeTxid(id);
      nodes.push({ id, label: shortId(id, 6, 4), title: id, type: tx ? "tx" : "address", shape: tx ? "square" : "dot" });
    }
  }
  return { nodes, edges: data.edges };
}

const DIRECTIONS = {
  up: {
    network: "network", sankey: "sankey", networkCard: "network", sankeyCard: "sankey", select: "depth", sankeyBox: "sankey-canvas", shown: "sankey-shown",
    notice: "sankey-notice", networkBox: "network-canvas", caption: "network-caption", flows: "flows",
    truncated: "up-truncated", noFlows: "No value flowed into this address in the stored graph.",
    stepsNote: "up-steps-note", cards: ["sankey", "network", "flows"],
    line: (timed, steps) => (timed
      ? `Value that reached this address, earlier flows first, up to ${steps}.`
      : `Every stored flow upstream of this address, whatever its block, up to ${steps}.`),
  },
  down: {
    network: "downstream", sankey: "downstream-sankey", networkCard: "down-network", sankeyCard: "down-sankey",
    select: "down-depth", sankeyBox: "down-sankey-canvas",
    shown: "down-sankey-shown", notice: "down-sankey-notice", networkBox: "down-network-canvas",
    caption: "down-network-caption", flows: "down-flows", truncated: "down-truncated",
    noFlows: "No value flowed from this address in the stored graph.",
    stepsNote: "down-steps-note", cards: ["down-sankey", "down-network", "down-flows"],
    line: (timed, steps) => (timed
      ? `Value that left this address, on through later flows, up to ${steps}.`
      : `Every stored flow downstream of this address, whatever its block, up to ${steps}.`),
  },
};

function truncatedNotice(d, answers) {
  const box = $(d.truncated);
  const cut = answers.map((a) => a.truncatedAt).find((n) => n !== null && n !== undefined);
  if (!cut) return box.replaceChildren();
  return box.replaceChildren(el("div", { class: "banner notice", dataset: { truncated: cut } },
    `This tree was cut short: the server answers at most ${formatCount(cut)} flows of one tree (maxTreeEdges in its `
    + "config.json). Choose fewer steps to see a whole part of it."));
}

function droppedNotice(d, prepared) {
  const notice = $(d.notice);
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
      { head: "Amount", num: true, cell: (l) => formatCoins(l.value) },
      { head: "Left out because it", cell: (l) => why[l.reason] ?? l.reason },
    ], shown),
    shown.length < prepared.dropped.length ? el("p", {}, `The first ${shown.length} of them are listed.`) : null));
}

function drawSankeyAnswer(d, answer) {
  const box = $(d.sankeyBox);
  const prepared = prepareSankey(answer);
  droppedNotice(d, prepared);
  if (prepared.links.length === 0) {
    $(d.shown).textContent = "";
    const unknown = prepared.nodes.length <= 1 && !prepared.nodes[0]?.name;
    return showState(box, "empty", unknown ? "No flows: the store holds nothing for this address." : d.noFlows);
  }
  // About one screen tall: per column, the flows beyond the largest are merged.
  const merged = mergeSmallFlows(prepared, { keep: SANKEY_COLUMN, self: 0 });
  $(d.shown).textContent = `Showing ${formatCount(merged.links.length)} of ${formatCount(prepared.links.length)} flows.`
    + (merged.merged ? ` Beyond the ${SANKEY_COLUMN} largest of a column, ${formatCount(merged.merged)} smaller ones are merged into one node per column.` : "");
  try {
    box.dataset.links = String(drawSankey(box, merged, { onTransaction: showTransaction, self: address }));
  } catch (err) {
    // d3-sankey throws on what it cannot lay out ("circular link", "missing: …").
    delete box.dataset.links;
    showState(box, "error", `The Sankey diagram cannot be drawn: ${err && err.message ? err.message : err}.`);
  }
}

async function drawNetworkAnswer(d, answer, steps, { all = false } = {}) {
  const box = $(d.networkBox);
  const caption = $(d.caption);
  const data = networkData(answer);
  const self = data.nodes[0];
  if (!self || !self.id) {
    caption.textContent = "";
    showState(box, "empty", "Nothing to draw: the store holds no node for this address.");
    return;
  }
  const whole = withEnds(data);
  // The address itself stands out by a heavier border.
  whole.nodes[0] = { ...self, borderWidth: 4, font: { bold: true } };
  // A large network opens on the nodes nearest the address; a button draws the rest.
  const part = all ? whole : nearestPart(whole, address, NETWORK_OPEN);
  const rest = whole.nodes.length - part.nodes.length;
  caption.replaceChildren(data.edges.length === 0 ? d.noFlows
    : `${formatCount(part.nodes.length)} of ${formatCount(whole.nodes.length)} nodes and ${formatCount(part.edges.length)} edges`
      + `${steps ? ` within ${counted(steps, "step")}` : ""}${rest ? ", those nearest the address" : ""}.`
      + " Click an address to open it, a transaction to list its flows. ",
  rest ? el("button", { type: "button", class: "secondary", dataset: { rest },
    onclick: () => drawNetworkAnswer(d, answer, steps, { all: true }) }, `Show all ${formatCount(whole.nodes.length)} nodes`) : null);
  box.dataset.nodes = String(part.nodes.length);
  showState(box, "loading", `Laying out ${formatCount(part.nodes.length)} nodes…`);
  delete box.dataset.drawn;
  await drawOrEmpty(box, part, "Nothing to draw.", {
    onNode: (node) => {
      if (node.type === "tx") showTransaction(node.id);
      else if (node.id && node.id !== address) location.assign(addressUrl(node.id));
    },
    progress: (text) => {
      const state = box.querySelector('[data-state="loading"]');
      if (state && text) state.textContent = text;
    },
  });
}

const flowLists = {};
function drawFlows(d, edges) {
  const box = $(d.flows).querySelector(".body");
  flowLists[d.flows] ??= sortableFlows(box, [
    { head: "From", cell: (e) => nodeLink(e.from) },
    { head: "To", cell: (e) => nodeLink(e.to) },
    { head: "Amount", key: "amount", num: true, cell: (e) => formatCoins(e.label), sort: (e) => e.label },
    { head: "Block", key: "height", num: true, cell: (e) => blockLink(e.blockheight), sort: (e) => e.blockheight },
    { head: "Date", key: "date", cell: (e) => blockDate(e.blockheight), sort: (e) => blockTime(e.blockheight) },
    { head: "Transaction", cell: (e) => txButton(e.txid) },
  ], { pageSize: 20, noun: "flows", empty: d.noFlows });
  flowLists[d.flows](edges);
}

const latest = { up: null, down: null };

function summary() {
  const box = $("summary").querySelector(".body");
  const up = latest.up;
  const down = latest.down;
  const self = (up ?? down)?.nodes?.[0];
  if (!self) return;
  const known = Boolean(self.id);
  const into = (up?.edges ?? []).filter((e) => e.to === address);
  const out = (down?.edges ?? []).filter((e) => e.from === address);
  const total = (edges) => edges.reduce((sum, e) => sum + (Number(e.label) || 0), 0);
  box.replaceChildren(...[
    known ? null : el("div", { class: "state notice", dataset: { state: "unknown" } },
      "This address is not in the store: no walk has met it, or it was typed wrongly."),
    el("dl", { class: "kv" },
      el("dt", {}, "Address"), el("dd", { class: "mono" }, address),
      el("dt", {}, "First seen in block"), el("dd", {}, known ? self.group : "—"),
      el("dt", {}, "Paid by"), el("dd", {}, up ? `${counted(into.length, "value flow")}, ${formatCoins(total(into))} in total` : "…"),
      el("dt", {}, "Paid"), el("dd", {}, down ? `${counted(out.length, "value flow")}, ${formatCoins(total(out))} in total` : "…")),
  ].filter(Boolean));
}

// Asks for the trees of direction `key` at its step choice and draws them.
// A later choice wins over answers still under way.
const asked = { up: 0, down: 0 };
async function load(key) {
  const d = DIRECTIONS[key];
  const choice = $(d.select).value;
  const steps = choice === "all" ? null : Number(choice);
  const mine = ++asked[key];
  const boxes = [$(d.sankeyBox), $(d.networkBox), $(d.flows).querySelector(".body")];
  for (const box of boxes) showState(box, "loading", SLOW);
  $(d.shown).textContent = "";
  const timed = timeOrder();
  for (const card of d.cards) $(card).querySelector("[data-line]").textContent = d.line(timed, steps ? counted(steps, "step") : "all steps");
  let network, sankey;
  try {
    [network, sankey] = await Promise.all([getTree(d.network, address, steps, { timeOrder: timed }),
      getTree(d.sankey, address, steps, { timeOrder: timed })]);
  } catch (err) {
    if (mine === asked[key]) for (const box of boxes) showError(box, err);
    if (key === "up" && mine === asked[key]) showError($("summary").querySelector(".body"), err);
    return;
  }
  await labelsReady();
  if (mine !== asked[key]) return;
  truncatedNotice(d, [network, sankey]);
  mountExports($(d.networkCard), { name: `${d.network}-${address}`, answer: network.data, graph: graphOfNetwork(network.data) });
  mountExports($(d.sankeyCard), { name: `${d.sankey}-${address}`, answer: sankey.data, graph: graphOfSankey(sankey.data, network.data) });
  const edges = Array.isArray(network.data?.edges) ? network.data.edges : [];
  await loadBlockDates(edges.map((e) => e.blockheight));
  if (mine !== asked[key]) return;
  shownEdges[key] = edges;
  latest[key] = { nodes: network.data?.nodes ?? [], edges };
  summary();
  drawFlows(d, edges);
  drawSankeyAnswer(d, sankey.data);
  try {
    await drawNetworkAnswer(d, network.data, steps);
  } catch (err) {
    showError($(d.networkBox), err);
  }
}

function stepChoice(key) {
  const d = DIRECTIONS[key];
  const select = $(d.select);
  select.replaceChildren(...STEP_CHOICES.map((n) => el("option", { value: n }, String(n))), el("option", { value: "all" }, "all"));
  select.addEventListener("change", () => {
    $(d.stepsNote).textContent = "";
    load(key);
  });
}

// Opens direction `key` on the most steps, up to OPEN_MOST, that show at most
// OPEN_FLOWS flows, asking the step counts upward, and says what more steps would show.
const opened = { up: 0, down: 0 };
async function open(key) {
  const d = DIRECTIONS[key];
  const mine = ++opened[key];
  const note = $(d.stepsNote);
  note.textContent = "Choosing the steps that fit one screen…";
  delete note.dataset.steps;
  const timed = timeOrder();
  let choice;
  try {
    choice = await chooseSteps((n) => getTree(d.network, address, n, { timeOrder: timed }), { most: OPEN_MOST, budget: OPEN_FLOWS });
  } catch {
    choice = { steps: 1, flows: 0, over: null };
  }
  if (mine !== opened[key]) return;
  $(d.select).value = String(choice.steps);
  note.dataset.steps = String(choice.steps);
  note.textContent = choice.over
    ? `${counted(choice.over.steps, "step")} would show ${formatCount(choice.over.flows)} flows; choose more steps to see them.`
    : choice.tooMany ? `One step already shows ${formatCount(choice.flows)} flows.` : "";
  if (choice.over) note.dataset.over = `${choice.over.steps}:${choice.over.flows}`;
  else delete note.dataset.over;
  await load(key);
}

if (!address) {
  pick();
} else {
  document.title = `chainflow · ${address}`;
  headerInput.value = address;
  $("title").replaceChildren("Address ", el("small", { class: "mono", style: "word-break: break-all" }, address));
  $("details").hidden = false;
  showState($("summary").querySelector(".body"), "loading", SLOW);
  showAddressLabels($("address-labels"), address);
  showEntityLine($("address-entity"), address);
  for (const key of ["up", "down"]) {
    stepChoice(key);
    open(key);
  }
  $("all-connections").addEventListener("change", () => { for (const key of ["up", "down"]) open(key); });
}
