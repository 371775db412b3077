// The transaction page: tx.html?id=TXID. Its stored records, the value flows
// into it and out of it, and links to its block and addresses.

import { api } from "./api.js";
import {
  el, mountHeader, showState, showError, table, addressLink, blockLink, idText, formatAmount, formatTime, counted,
} from "./ui.js";
import { mountExports, graphOfTxDetail } from "./exports.js";

const headerInput = mountHeader("tx");
const $ = (id) => document.getElementById(id);
const txid = (new URLSearchParams(location.search).get("id") ?? "").trim();
const summaryBox = $("summary").querySelector(".body");
const recordsBox = $("records").querySelector(".body");

const sum = (edges) => edges.reduce((total, e) => total + (Number(e.label) || 0), 0);

function summary(detail) {
  const record = detail.tx?.[0];
  const edges = [...(detail.in ?? []), ...(detail.out ?? [])];
  const height = record ? record.blockheight : edges[0]?.blockheight;
  summaryBox.replaceChildren(el("dl", { class: "kv" },
    el("dt", {}, "Transaction"), el("dd", { class: "mono", id: "tx-id" }, txid),
    el("dt", {}, "Block"), el("dd", { id: "tx-block" }, blockLink(height)),
    el("dt", {}, "Block hash"), el("dd", {}, record?.blockhash ? blockLink(record.blockhash) : "—"),
    el("dt", {}, "Time"), el("dd", {}, record ? formatTime(record.datef) : "—"),
    el("dt", {}, "In"), el("dd", {}, `${counted((detail.in ?? []).length, "flow")}, ${formatAmount(sum(detail.in ?? []))} in total`),
    el("dt", {}, "Out"), el("dd", {}, `${counted((detail.out ?? []).length, "flow")}, ${formatAmount(sum(detail.out ?? []))} in total`)));
}

function flows(box, edges, side, empty) {
  if (!edges || edges.length === 0) return showState(box, "empty", empty);
  box.replaceChildren(table([
    { head: side === "in" ? "From" : "To", cell: (e) => addressLink(side === "in" ? e.from : e.to) },
    { head: "Amount", num: true, cell: (e) => formatAmount(e.label) },
    { head: "Block", num: true, cell: (e) => blockLink(e.blockheight) },
  ], edges));
}

function records(list) {
  if (!list || list.length === 0) return showState(recordsBox, "empty", "No transaction record of this id is stored.");
  recordsBox.replaceChildren(table([
    { head: "From", cell: (t) => addressLink(t.from) },
    { head: "To", cell: (t) => addressLink(t.to) },
    { head: "Block", num: true, cell: (t) => blockLink(t.blockheight) },
    { head: "Block hash", cell: (t) => (t.blockhash ? blockLink(t.blockhash) : "—") },
    { head: "Raw", cell: (t) => idText(t.hex, [16, 8]) },
  ], list));
}

async function load() {
  headerInput.value = txid;
  document.title = `chainflow · ${txid}`;
  $("title").replaceChildren("Transaction ", el("small", { class: "mono", style: "word-break: break-all" }, txid));
  for (const box of [summaryBox, $("inputs"), $("outputs"), recordsBox]) showState(box, "loading", "Loading…");
  try {
    const detail = await api.tx(txid);
    if (detail === null) {
      showState(summaryBox, "notice", "This is not a transaction id: a txid is 64 hexadecimal digits.");
    } else if (!detail.tx && !detail.in && !detail.out) {
      summaryBox.replaceChildren(el("div", { class: "state notice", dataset: { state: "unknown" } },
        "This transaction is not in the store: no walk has met it, or it was typed wrongly."));
    } else {
      summary(detail);
      mountExports($("flows"), { name: `tx-${txid.slice(0, 16)}`, answer: detail, graph: graphOfTxDetail(detail) });
    }
    flows($("inputs"), detail?.in, "in", "No value flowed into it in the stored graph.");
    flows($("outputs"), detail?.out, "out", "No value flowed out of it in the stored graph.");
    records(detail?.tx);
  } catch (err) {
    for (const box of [summaryBox, $("inputs"), $("outputs"), recordsBox]) showError(box, err);
  }
}

if (txid) load();
else showState(summaryBox, "notice", "Type a transaction id into the search box above.");
