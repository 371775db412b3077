// Search as you type in the header: after four characters (or any digits, a
// block height) the box asks GET /search/{prefix} and lists what starts with
// the text: addresses, labels, transactions and blocks. Arrow keys move
// through the list, Enter opens the chosen one, Escape closes it. Enter on a
// text that names nothing exactly, while the list holds something, shows the
// list as "Did you mean" instead of opening a page that would find nothing.

import { api } from "./api.js";
import { el, addressUrl, txUrl, blockUrl, shortId, formatCount } from "./ui.js";

const MIN_LENGTH = 4;
const DELAY_MS = 150;
const HEIGHT = /^[\d][\d, ]*$/;
const HASH = /^[0-9a-fA-F]{64}$/;

// Whether `text` is asked about: four characters and more, or a height.
export const searchable = (text) => text.length >= MIN_LENGTH || HEIGHT.test(text);

// The hits of an answer as list entries {kind, text, detail, href}, in the answer's order.
export function suggestionsOf(answer) {
  const items = [];
  for (const a of answer?.addresses ?? []) items.push({ kind: "Address", text: a, href: addressUrl(a) });
  for (const l of answer?.labels ?? []) items.push({ kind: "Label", text: l.label, detail: shortId(l.address), href: addressUrl(l.address) });
  for (const t of answer?.transactions ?? []) items.push({ kind: "Transaction", text: shortId(t, 16, 8), title: t, href: txUrl(t) });
  for (const b of answer?.blocks ?? []) {
    items.push({ kind: "Block", text: formatCount(b.height), detail: shortId(b.hash), title: b.hash, href: blockUrl(b.height) });
  }
  return items;
}

// True when one hit of `answer` is `text` itself, not only a longer text starting with it.
export function namesExactly(answer, text) {
  const lower = text.toLowerCase();
  return (answer?.addresses ?? []).includes(text)
    || (answer?.labels ?? []).some((l) => l.label.toLowerCase() === lower)
    || (answer?.transactions ?? []).includes(lower)
    || (answer?.blocks ?? []).some((b) => b.hash === lower || String(b.height) === text.replace(/[, ]/g, ""));
}

export function attachSuggestions(input, form) {
  const list = el("div", { class: "suggestions", id: "site-suggestions", role: "listbox", hidden: true });
  form.append(list);
  input.setAttribute("aria-controls", list.id);
  input.setAttribute("aria-autocomplete", "list");
  let timer = null;
  let pending = null;
  let shown = { text: null, answer: null };
  let active = -1;

  const options = () => [...list.querySelectorAll("[role=option]")];
  const hide = () => { list.hidden = true; active = -1; input.removeAttribute("aria-activedescendant"); };
  const mark = (i) => {
    const all = options();
    active = all.length ? (i + all.length) % all.length : -1;
    all.forEach((o, k) => o.classList.toggle("active", k === active));
    if (active >= 0) input.setAttribute("aria-activedescendant", all[active].id);
  };

  const render = (text, answer, heading) => {
    const items = suggestionsOf(answer);
    list.replaceChildren();
    if (heading) list.append(el("div", { class: "suggestion-heading" }, heading));
    if (items.length === 0) {
      list.append(el("div", { class: "suggestion-empty", dataset: { state: "empty" } }, `Nothing stored starts with "${text}".`));
    }
    items.forEach((item, i) => list.append(el("a", {
      class: "suggestion", role: "option", id: `suggestion-${i}`, href: item.href, title: item.title ?? item.text,
      dataset: { kind: item.kind.toLowerCase() },
    }, el("span", { class: "kind" }, item.kind), el("span", { class: "text mono" }, item.text),
    item.detail ? el("span", { class: "detail mono" }, item.detail) : null)));
    list.hidden = false;
    active = -1;
  };

  const ask = async (text) => {
    pending?.abort();
    const controller = new AbortController();
    pending = controller;
    try {
      const answer = await api.search(text, { signal: controller.signal });
      if (controller.signal.aborted || input.value.trim() !== text) return;
      shown = { text, answer };
      render(text, answer);
    } catch (err) {
      if (err && err.name === "AbortError") return;
      hide();
    }
  };

  input.addEventListener("input", () => {
    clearTimeout(timer);
    const text = input.value.trim();
    if (!searchable(text)) {
      pending?.abort();
      hide();
      return;
    }
    timer = setTimeout(() => ask(text), DELAY_MS);
  });
  input.addEventListener("keydown", (event) => {
    if (list.hidden) return;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      mark(active + (event.key === "ArrowDown" ? 1 : -1));
    } else if (event.key === "Escape") {
      hide();
    } else if (event.key === "Enter" && active >= 0) {
      event.preventDefault();
      location.assign(options()[active].getAttribute("href"));
    }
  });
  input.addEventListener("blur", () => setTimeout(hide, 200));

  return {
    // Called on submit: true when the list took it (a miss with hits to offer).
    handledSubmit() {
      const text = input.value.trim();
      if (shown.text !== text || !shown.answer || HASH.test(text) || HEIGHT.test(text)) return false;
      if (namesExactly(shown.answer, text) || suggestionsOf(shown.answer).length === 0) return false;
      render(text, shown.answer, `No stored address, label, transaction or block is "${text}". Did you mean:`);
      return true;
    },
  };
}
