// The block page: block.html?b=HEIGHT or block.html?b=HASH. The stored block
// record, links to its neighbours and to the transactions the walk recorded.

import { api } from "./api.js";
import { el, mountHeader, showState, showError, pagedTable, blockLink, txLink, formatTime, formatCount } from "./ui.js";
import { mountExports, graphOfBlock } from "./exports.js";
import { coins, decodedCell, outputTotal } from "./txValues.js";

const headerInput = mountHeader("block");
const $ = (id) => document.getElementById(id);
const key = (new URLSearchParams(location.search).get("b") ?? "").trim();
const summaryBox = $("summary").querySelector(".body");
const txBox = $("transactions").querySelector(".body");

function summary(block) {
  summaryBox.replaceChildren(el("dl", { class: "kv" },
    el("dt", {}, "Height"), el("dd", { id: "block-height" }, formatCount(block.height)),
    el("dt", {}, "Hash"), el("dd", { class: "mono", id: "block-hash" }, block.hash),
    el("dt", {}, "Previous block"), el("dd", {}, block.previoushash ? blockLink(block.previoushash) : "—"),
    el("dt", {}, "Next block"), el("dd", {}, block.nexthash ? blockLink(block.nexthash) : "— (the tip when it was stored)"),
    el("dt", {}, "Time"), el("dd", {}, formatTime(block.datef)),
    el("dt", {}, "Size"), el("dd", {}, `${formatCount(block.size)} bytes`),
    el("dt", {}, "Confirmations"), el("dd", {}, `${formatCount(block.confirmations)} when it was stored`)));
}

async function load() {
  headerInput.value = key;
  document.title = `chainflow · block ${key}`;
  showState(summaryBox, "loading", "Loading the block…");
  showState(txBox, "loading", "Loading…");
  try {
    const block = await api.block(key);
    if (!block) {
      let why = /^\d+$/.test(key) || /^[0-9a-f]{64}$/i.test(key)
        ? "No block of this height or hash is in the store: no walk has stored it."
        : "This is neither a block height (decimal digits) nor a block hash (64 hexadecimal digits).";
      if (/^\d+$/.test(key)) {
        const stats = await api.stats().catch(() => null);
        const tip = stats?.storedHeight;
        if (tip === null || tip === undefined) why = "The store holds no block yet: no walk has stored one.";
        else if (Number(key) > tip) why = `The store ends at height ${formatCount(tip)}: this block is beyond it.`;
      }
      summaryBox.replaceChildren(el("div", { class: "state notice", dataset: { state: "unknown" } }, why));
      return showState(txBox, "empty", "No transactions to show.");
    }
    $("title").replaceChildren("Block ", el("small", {}, formatCount(block.height)));
    summary(block);
    // The walk lists a txid once per input it recorded; each is shown once.
    const txids = [...new Set(block.txid ?? [])];
    mountExports($("transactions"), { name: `block-${block.height}`, answer: block, graph: graphOfBlock(block) });
    const note = $("coinbase-note");
    note.textContent = "The coinbase, the block's first transaction, pays the new coins and the fees to the miner; "
      + "the walk records every transaction after it, so it is not among them.";
    note.hidden = false;
    pagedTable(txBox, [
      { head: "Transaction", cell: (t) => txLink(t) },
      { head: "Outputs", num: true, cell: (t) => decodedCell(t, (d) => coins(outputTotal(d))) },
      { head: "Fee", num: true, cell: (t) => decodedCell(t, (d) => (d.fee === null ? el("span", { class: "muted" }, "not known") : coins(d.fee))) },
    ], { pageSize: 25, noun: "transactions", empty: "The walk recorded no transaction of this block." })(txids);
  } catch (err) {
    showError(summaryBox, err);
    showError(txBox, err);
  }
}

if (key) load();
else showState(summaryBox, "notice", "Type a block height or hash into the search box above.");
