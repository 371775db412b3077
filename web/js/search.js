// The header search: where a typed text leads. Decimal digits are a block
// height; 64 hex digits a transaction when the store knows one by that id, else
// a block when it knows one by that hash (a transaction page saying it is
// unknown otherwise); a label of exactly one address that address, of several
// the overview's address list filtered by it; anything else an address.

import { api } from "./api.js";
import { addressesLabelled, labelsReady } from "./labels.js";
import { addressUrl, blockUrl, txUrl } from "./ui.js";

const HEIGHT = /^\d{1,18}$/;
const HASH = /^[0-9a-fA-F]{64}$/;

const known = async (lookup) => {
  try {
    return await lookup();
  } catch {
    return null;
  }
};

export async function destinationOf(text) {
  const q = text.trim();
  if (HEIGHT.test(q)) return blockUrl(q);
  if (HASH.test(q)) {
    const tx = await known(() => api.tx(q));
    if (tx && (tx.tx || tx.in || tx.out)) return txUrl(q);
    const block = await known(() => api.block(q));
    if (block) return blockUrl(q);
    return txUrl(q);
  }
  await labelsReady();
  const labelled = addressesLabelled(q);
  if (labelled.length === 1) return addressUrl(labelled[0]);
  if (labelled.length > 1) return `index.html?q=${encodeURIComponent(q)}#addresses`;
  return addressUrl(q);
}
