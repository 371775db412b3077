// The transaction page: tx.html?id=TXID. The transaction as its raw bytes
// tell it (inputs, outputs with their types and every address, the fee), the
// value flows stored for it, its stored records, and links to its block and
// addresses.

import { api } from "./api.js";
import {
  el, mountHeader, showState, showError, table, addressLink, blockLink, txLink, idText, formatAmount, formatTime,
  formatCount, counted,
} from "./ui.js";
import { mountExports, graphOfTxDetail } from "./exports.js";
import { coins, outputTotal } from "./txValues.js";

const headerInput = mountHeader("tx");
const $ = (id) => document.getElementById(id);
const txid = (new URLSearchParams(location.search).get("id") ?? "").trim();
const summaryBox = $("summary").querySelector(".body");
const recordsBox = $("records").querySelector(".body");

// The fee per virtual byte, in the smallest unit.
const feeRate = (decoded) => `${(Math.round(decoded.fee * 1e8) / decoded.vsize).toFixed(1)} per vbyte`;

function summary(detail) {
  const record = detail.tx?.[0];
  const edges = [...(detail.in ?? []), ...(detail.out ?? [])];
  const height = record ? record.blockheight : edges[0]?.blockheight;
  const d = detail.decoded;
  const coinbase = d && d.inputs.length === 1 && d.inputs[0].coinbase !== null;
  const rows = [
    ["Transaction", el("span", { class: "mono", id: "tx-id" }, txid)],
    ["Block", el("span", { id: "tx-block" }, blockLink(height))],
    ["Block hash", record?.blockhash ? blockLink(record.blockhash) : "—"],
    ["Time", record ? formatTime(record.datef) : "—"],
  ];
  if (d) {
    rows.push(
      ["Outputs", el("span", { id: "tx-total" }, counted(d.outputs.length, "output"), ", ", coins(outputTotal(d)))],
      ["Fee", el("span", { id: "tx-fee" }, coinbase ? "none: a coinbase makes new coins"
        : d.fee === null ? "not known: a transaction it spends is not stored" : [coins(d.fee), ` (${feeRate(d)})`])],
      ["Size", `${formatCount(d.size)} bytes, ${formatCount(d.vsize)} virtual bytes, weight ${formatCount(d.weight)}`],
      ["Version, lock time", `${d.version}, ${formatCount(d.locktime)}`],
    );
  } else {
    rows.push(["Raw bytes", "not stored, so inputs, outputs and fee are not known"]);
  }
  summaryBox.replaceChildren(el("dl", { class: "kv" }, rows.flatMap(([k, v]) => [el("dt", {}, k), el("dd", {}, v)])));
}

function decodedInputs(box, d) {
  if (!d) return showState(box, "empty", "The raw bytes are not stored.");
  box.replaceChildren(table([
    { head: "#", num: true, cell: (_, i) => String(i) },
    { head: "Spends", cell: (i) => (i.coinbase !== null
      ? el("span", { class: "coinbase", dataset: { coinbase: "" } }, "new coins (coinbase)")
      : el("span", {}, txLink(i.txid, [10, 6]), el("span", { class: "muted" }, ` output ${i.vout}`))) },
  ], d.inputs));
}

function decodedOutputs(box, d) {
  if (!d) return showState(box, "empty", "The raw bytes are not stored.");
  box.replaceChildren(table([
    { head: "#", num: true, cell: (o) => String(o.n) },
    { head: "Type", cell: (o) => el("span", { class: "script-type" }, o.type) },
    { head: "Pays", cell: (o) => (o.addresses === null ? el("span", { class: "muted" }, "addresses not known on this chain")
      : o.addresses.length === 0 ? el("span", { class: "muted" }, "no address")
        : el("span", { class: "payees" }, o.addresses.map((a) => el("div", {}, addressLink(a))))) },
    { head: "Value", num: true, cell: (o) => coins(o.value) },
  ], d.outputs));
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
  const boxes = [summaryBox, $("dec-inputs"), $("dec-outputs"), $("inputs"), $("outputs"), recordsBox];
  for (const box of boxes) showState(box, "loading", "Loading…");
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
    decodedInputs($("dec-inputs"), detail?.decoded);
    decodedOutputs($("dec-outputs"), detail?.decoded);
    flows($("inputs"), detail?.in, "in", "No value flowed into it in the stored graph.");
    flows($("outputs"), detail?.out, "out", "No value flowed out of it in the stored graph.");
    records(detail?.tx);
  } catch (err) {
    for (const box of boxes) showError(box, err);
  }
}

if (txid) load();
else showState(summaryBox, "notice", "Type a transaction id into the search box above.");
