// The labels page: labels.html. Every label the API lists (GET /labels),
// filtered by text (label or address, letter case ignored) and by source,
// each leading to its address; ?q= fills the filter.

import { api } from "./api.js";
import { el, mountHeader, showState, showError, pagedTable, addressLink, formatCount } from "./ui.js";

mountHeader("labels");
const $ = (id) => document.getElementById(id);
const box = $("labels").querySelector(".body");
const text = $("label-filter");
const source = $("source-filter");

// The labels that hold `query` (in lower case) in their label or address, from `wanted` ("" for every source).
export function filterLabels(labels, query, wanted) {
  return labels.filter((l) => (!wanted || l.source === wanted)
    && (!query || l.label.toLowerCase().includes(query) || l.address.toLowerCase().includes(query)));
}

async function load() {
  showState(box, "loading", "Loading the labels…");
  const show = pagedTable(box, [
    { head: "Label", cell: (l) => el("span", { class: "label-badge" }, l.label) },
    { head: "Address", cell: (l) => addressLink(l.address, { full: true }) },
    { head: "Source", cell: (l) => l.source },
  ], { pageSize: 25, noun: "labels", empty: "No label matches." });
  try {
    const labels = (await api.labels()) ?? [];
    $("labels-hint").textContent = labels.length >= 10000 ? "the first 10,000 the API lists" : `${formatCount(labels.length)} in all`;
    if (labels.length === 0) {
      return showState(box, "empty", "No labels stored. Import some with chainflow-labels import FILE.csv.");
    }
    for (const s of [...new Set(labels.map((l) => l.source))].sort()) source.append(el("option", { value: s }, s));
    const apply = () => show(filterLabels(labels, text.value.trim().toLowerCase(), source.value));
    const asked = new URLSearchParams(location.search).get("q");
    if (asked) text.value = asked;
    text.addEventListener("input", apply);
    source.addEventListener("change", apply);
    apply();
  } catch (err) {
    showError(box, err);
  }
}

load();
