// The entity page: entity.html?a=ADDRESS, the entity of any of its members.
// Its size, first and last block, labels, members (a thousand a page, with a
// filter over the page shown), the entities it received from and sent to,
// and downloads of each.

import { api } from "./api.js";
import { el, mountHeader, showState, showError, pagedTable, addressLink, blockLink, entityUrl, formatAmount,
  formatCount, shortId } from "./ui.js";
import { labelBadges } from "./labels.js";
import { mountExports } from "./exports.js";

const headerInput = mountHeader("entity");
const $ = (id) => document.getElementById(id);
const address = (new URLSearchParams(location.search).get("a") ?? "").trim();
const PAGE = 1000;

function summary(entity) {
  const labels = entity.labels ?? [];
  $("summary").querySelector(".body").replaceChildren(el("dl", { class: "kv" },
    el("dt", {}, "Entity"), el("dd", { id: "entity-id" }, addressLink(entity.entity, { full: true })),
    el("dt", {}, "Addresses"), el("dd", { id: "entity-size" }, formatCount(entity.size)),
    el("dt", {}, "First seen"), el("dd", {}, entity.firstHeight === null ? "— (never spent together)" : blockLink(entity.firstHeight)),
    el("dt", {}, "Last seen"), el("dd", {}, entity.lastHeight === null ? "—" : blockLink(entity.lastHeight)),
    el("dt", {}, "Labels"), el("dd", { id: "entity-labels" }, labels.length
      ? labels.map((l) => el("div", {}, labelBadges([{ label: l.label, source: l.source }]), " on ", addressLink(l.address)))
      : el("span", { class: "hint" }, "No member carries a label."))));
}

// The members of page `page` of the API, filtered in the page.
async function members(entity, page) {
  const box = $("members").querySelector(".body");
  showState(box, "loading", "Loading the members…");
  let answer = entity;
  try {
    if (page > 0) answer = await api.entity(address, page);
  } catch (err) {
    return showError(box, err);
  }
  const list = answer?.addresses ?? [];
  const pages = Math.ceil(entity.size / PAGE);
  $("member-range").textContent = list.length
    ? `addresses ${formatCount(page * PAGE + 1)}–${formatCount(page * PAGE + list.length)} of ${formatCount(entity.size)}`
    : "";
  $("member-pages").replaceChildren(...(pages > 1 ? [
    el("button", { class: "secondary", type: "button", disabled: page === 0, onclick: () => members(entity, page - 1) }, "‹ Previous thousand"),
    el("button", { class: "secondary", type: "button", disabled: page >= pages - 1, onclick: () => members(entity, page + 1) }, "Next thousand ›"),
  ] : []));
  const show = pagedTable(box, [{ head: "Address", cell: (a) => addressLink(a, { full: true }) }],
    { pageSize: 50, noun: "addresses", empty: "No member holds this text." });
  const filter = $("member-filter");
  const apply = () => {
    const needle = filter.value.trim().toLowerCase();
    show(needle ? list.filter((a) => a.toLowerCase().includes(needle)) : list);
  };
  filter.oninput = apply;
  apply();
  mountExports($("members"), {
    name: `entity-${entity.entity}-members`, answer,
    graph: { nodes: list.map((a) => ({ id: a, type: "address", group: entity.entity })), edges: [] },
  });
}

const entityCell = (f) => (f.entity === null
  ? el("span", { class: "muted", title: "mixing transactions, or ones without stored input addresses" }, "no entity")
  : el("a", { class: "mono entity-link", href: entityUrl(f.entity), title: f.entity }, shortId(f.entity)));

function flowTable(id, rows, empty) {
  pagedTable($(id).querySelector(".body"), [
    { head: "Entity", cell: entityCell },
    { head: "Amount", num: true, cell: (f) => formatAmount(f.amount) },
    { head: "Transactions", num: true, cell: (f) => formatCount(f.count) },
  ], { pageSize: 25, noun: "entities", empty })(rows);
}

async function flows(entity) {
  for (const id of ["received", "sent"]) showState($(id).querySelector(".body"), "loading", "Adding up the flows…");
  let answer;
  try {
    answer = await api.entityFlows(address);
  } catch (err) {
    for (const id of ["received", "sent"]) showError($(id).querySelector(".body"), err);
    return;
  }
  const received = answer?.received ?? [];
  const sent = answer?.sent ?? [];
  flowTable("received", received, "No other entity paid it.");
  flowTable("sent", sent, "It paid no other entity.");
  const node = (id) => ({ id: id ?? "(no entity)", type: "entity", group: "" });
  const graph = {
    nodes: [node(entity.entity), ...received.map((f) => node(f.entity)), ...sent.map((f) => node(f.entity))]
      .filter((n, i, all) => all.findIndex((m) => m.id === n.id) === i),
    edges: [...received.map((f) => ({ from: f.entity ?? "(no entity)", to: entity.entity, txid: "", amount: f.amount, blockheight: "" })),
      ...sent.map((f) => ({ from: entity.entity, to: f.entity ?? "(no entity)", txid: "", amount: f.amount, blockheight: "" }))],
  };
  mountExports($("received"), { name: `entity-${entity.entity}-flows`, answer, graph });
  mountExports($("sent"), { name: `entity-${entity.entity}-flows`, answer, graph });
}

async function load() {
  headerInput.value = address;
  document.title = `chainflow · entity of ${address}`;
  showState($("summary").querySelector(".body"), "loading", "Loading the entity…");
  let entity;
  try {
    entity = await api.entity(address);
  } catch (err) {
    return showError($("summary").querySelector(".body"), err);
  }
  if (!entity) {
    $("summary").querySelector(".body").replaceChildren(el("div", { class: "state notice", dataset: { state: "unknown" } },
      "This address is not in the store: no walk has met it, or it was typed wrongly."));
    for (const id of ["members", "received", "sent"]) showState($(id).querySelector(".body"), "empty", "Nothing to show.");
    return;
  }
  $("title").replaceChildren("Entity ", el("small", { class: "mono", style: "word-break: break-all" }, entity.entity));
  summary(entity);
  members(entity, 0);
  flows(entity);
}

if (address) load();
else showState($("summary").querySelector(".body"), "notice", "Open an entity from an address page.");
