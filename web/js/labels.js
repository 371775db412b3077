// Labels of addresses (GET /labels): loaded once per page and shown wherever an
// address appears. Every address link of the page (a.address-link, whose title
// is the address) gets its labels beside it as it enters the page; the
// diagrams ask for them with labelText(). Labels are decoration: when they
// cannot be loaded the page shows addresses without them and says nothing.

import { api } from "./api.js";

let loading = null;
let byAddress = new Map();

// Resolves to the labels of every address: Map address -> [{label, source}].
export function labelsReady() {
  if (!loading) {
    loading = api.labels().then((list) => {
      const map = new Map();
      for (const l of Array.isArray(list) ? list : []) {
        if (!l || !l.address) continue;
        if (!map.has(l.address)) map.set(l.address, []);
        map.get(l.address).push({ label: String(l.label ?? ""), source: String(l.source ?? "") });
      }
      byAddress = map;
      return map;
    }).catch((err) => {
      console.warn("labels not loaded:", err && err.message ? err.message : err);
      return byAddress;
    });
  }
  return loading;
}

// The labels of `address` known so far: [{label, source}].
export const labelsOf = (address) => byAddress.get(address) ?? [];

// "exchange, hot wallet", or "" for an address without labels.
export const labelText = (address) => labelsOf(address).map((l) => l.label).join(", ");

// True when a label of `address` holds `query` (already in lower case).
export const labelMatches = (address, query) => labelsOf(address).some((l) => l.label.toLowerCase().includes(query));

// The addresses whose label is `text`, whatever the letter case.
export function addressesLabelled(text) {
  const wanted = text.trim().toLowerCase();
  const found = [];
  for (const [address, labels] of byAddress) if (labels.some((l) => l.label.toLowerCase() === wanted)) found.push(address);
  return found;
}

// Small badges of labels, their source on hover.
export function labelBadges(labels, { className = "label-badges" } = {}) {
  const box = document.createElement("span");
  box.className = className;
  for (const l of labels) {
    const badge = document.createElement("span");
    badge.className = "label-badge";
    badge.textContent = l.label;
    if (l.source) badge.title = `label from ${l.source}`;
    box.append(badge);
  }
  return box;
}

function decorate(root) {
  if (byAddress.size === 0 || !root.querySelectorAll) return;
  const links = root.matches?.("a.address-link") ? [root] : root.querySelectorAll("a.address-link");
  for (const link of links) {
    if (link.dataset.labelled) continue;
    link.dataset.labelled = "true";
    const labels = labelsOf(link.title);
    if (labels.length) link.after(labelBadges(labels));
  }
}

// Loads the labels and keeps every address link of the page labelled.
export function watchLabels() {
  labelsReady().then(() => {
    decorate(document.body);
    new MutationObserver((changes) => {
      for (const change of changes) for (const node of change.addedNodes) if (node.nodeType === 1) decorate(node);
    }).observe(document.body, { childList: true, subtree: true });
  });
}

// A network node with its labels: shown above its own label, and in its hover text.
export function labelledNode(node) {
  const text = labelText(node.id);
  if (!text) return node;
  return { ...node, label: `${text}\n${node.label ?? node.id}`, title: `${node.title ?? node.id}\nlabels: ${text}`, labelled: true };
}

// Fills `box` with the labels of `address` (GET /labels/{address}), all of them
// with their sources, or says that it has none.
export async function showAddressLabels(box, address) {
  try {
    const labels = (await api.addressLabels(address)) ?? [];
    if (!labels.length) {
      box.replaceChildren(Object.assign(document.createElement("span"), { className: "hint", textContent: "No labels." }));
      return;
    }
    box.replaceChildren(labelBadges(labels.map((l) => ({ label: String(l.label), source: String(l.source) }))));
    for (const [i, l] of labels.entries()) {
      box.querySelectorAll(".label-badge")[i].append(
        Object.assign(document.createElement("small"), { className: "label-source", textContent: l.source }));
    }
  } catch {
    box.replaceChildren();
  }
}
