// Flow lists that sort: a paged table of edges whose amount and block columns
// (and any other column given a sort key) sort the whole list when their head
// is clicked, the first click largest first, the next smallest first.

import { el, pagedTable } from "./ui.js";

// Columns are those of pagedTable, plus `sort(row)` giving a number for the
// columns that sort. Returns a function that shows a new list of rows (in the
// order given until a head is clicked; a chosen order is kept).
export function sortableFlows(box, columns, options) {
  let rows = [];
  let by = null;
  let direction = -1;
  let show = () => {};
  const heads = columns.map((c, i) => {
    if (!c.sort) return c;
    const button = () => el("button", {
      type: "button", class: "flow-sort", dataset: { sort: c.key ?? String(i) },
      "aria-sort": by === i ? (direction < 0 ? "descending" : "ascending") : "none",
      onclick: () => {
        direction = by === i ? -direction : -1;
        by = i;
        render();
      },
    }, c.head);
    return { ...c, get head() { return button(); } };
  });
  const render = () => {
    const shown = by === null ? rows : [...rows].sort((a, b) => {
      const x = Number(columns[by].sort(a));
      const y = Number(columns[by].sort(b));
      return direction * ((Number.isFinite(x) ? x : -Infinity) - (Number.isFinite(y) ? y : -Infinity) || 0);
    });
    show(shown);
  };
  show = pagedTable(box, heads, options);
  return (newRows) => { rows = newRows; render(); };
}
