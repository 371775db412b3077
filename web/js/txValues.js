// The values of transactions, as their decoded answers (/tx/{txid} "decoded")
// give them: amounts in coins, output totals and fees, fetched once per
// transaction a page shows.

import { api } from "./api.js";
import { el, formatAmount } from "./ui.js";

// An amount in coins with its unit, never broken inside: "13.36412576 coins".
export const coins = (value) => el("span", { class: "amount" }, `${formatAmount(value)} coins`);

// The outputs' total in coins, added in the smallest unit.
export const outputTotal = (decoded) => decoded.outputs.reduce((total, o) => total + Math.round(o.value * 1e8), 0) / 1e8;

const decodedAnswers = new Map();

// The decoded transaction of `txid`, null when its raw bytes are not stored;
// asked for once per page.
export function decodedOf(txid) {
  if (!decodedAnswers.has(txid)) decodedAnswers.set(txid, api.tx(txid).then((detail) => detail?.decoded ?? null));
  return decodedAnswers.get(txid);
}

// A cell that fills in once the transaction's decoded answer is there: `show`
// makes its content from the decoded transaction.
export function decodedCell(txid, show) {
  const cell = el("span", { class: "muted", dataset: { pending: "" } }, "…");
  decodedOf(txid).then((decoded) => {
    cell.className = "";
    delete cell.dataset.pending;
    cell.replaceChildren(decoded ? show(decoded) : el("span", { class: "muted" }, "—"));
  }).catch(() => {
    delete cell.dataset.pending;
    cell.replaceChildren(el("span", { class: "muted" }, "—"));
  });
  return cell;
}
