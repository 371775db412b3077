// Labels of addresses (GET /labels): loaded once per page and shown wherever an
// address appears. Every address link of the page (a.address-link, whose title
// is the address) gets its labels beside it as it enters the page; the
// diagrams ask for them with labelText(). Labels are decoration: when they
// cannot be loaded the page shows addresses without them and says nothing.

import { api } from "./api.js";

let loading = null;
let byAddress = new Map();
// The labels that reach an address through its entity (entities.js fills it):
// address -> [{label, source, via}], `via` the member that carries the label.
const viaEntity = new Map();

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

// The labels of the other members of `address`'s entity: [{label, source, via}].
export const entityLabelsOf = (address) => viaEntity.get(address) ?? [];

// "exchange (via 1Abc…)", or "" when its entity carries no label of another member.
export const entityLabelText = (address) =>
  [...new Set(entityLabelsOf(address).map((l) => l.label))].join(", ");

// Adds the entity labels of `address` (labels of other members), once each.
export function addEntityLabels(address, labels) {
  const known = viaEntity.get(address) ?? [];
  for (const l of labels) if (!known.some((k) => k.label === l.label && k.via === l.via)) known.push(l);
  viaEntity.set(address, known);
}

// Badges of entity labels, set apart from the address's own: dashed, each naming its member.
export function entityLabelBadges(labels) {
  const box = document.createElement("span");
  box.className = "label-badges entity-labels";
  for (const l of labels) {
    const badge = document.createElement("span");
    badge.className = "entity-badge via-entity";
    badge.textContent = l.label;
    badge.title = `label of ${l.via}, which spent together with this address${l.source ? ` (from ${l.source})` : ""}`;
    box.append(badge);
  }
  return box;
}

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
  if ((byAddress.size === 0 && viaEntity.size === 0) || !root.querySelectorAll) return;
  const links = root.matches?.("a.address-link") ? [root] : root.querySelectorAll("a.address-link");
  for (const link of links) {
    if (!link.dataset.labelled) {
      link.dataset.labelled = "true";
      const labels = labelsOf(link.title);
      if (labels.length) link.after(labelBadges(labels));
    }
    if (!link.dataset.entityLabelled && viaEntity.has(link.title)) {
      link.dataset.entityLabelled = "true";
      const own = link.nextElementSibling?.classList.contains("label-badges") ? link.nextElementSibling : link;
      own.after(entityLabelBadges(entityLabelsOf(link.title)));
    }
  }
}

// Labels every address link of the page again, for labels that arrived later.
export const refreshLabels = () => decorate(document.body);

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
  const via = entityLabelText(node.id);
  if (!text && !via) return node;
  const shown = [text, via && `(${via})`].filter(Boolean).join(" ");
  const hover = [text && `labels: ${text}`, via && `entity labels: ${via}`].filter(Boolean).join("\n");
  // `labelled` counts the address's own labels only; entity labels mark `entityLabelled`.
  return { ...node, label: `${shown}\n${node.label ?? node.id}`, title: `${node.title ?? node.id}\n${hover}`,
    labelled: Boolean(text), entityLabelled: Boolean(via) };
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
