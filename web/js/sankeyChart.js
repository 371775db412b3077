// Draws prepared Sankey data (see sankeyData.js) as an SVG with d3-sankey:
// flows left to right into the address, amounts on hover, address nodes linked
// to their own page.

import { columnsOf, looksLikeTxid } from "./sankeyData.js";
import { shortId, tooltip, addressUrl, txUrl } from "./ui.js";
import { formatCoins } from "./amounts.js";
import { entityLabelText, labelText } from "./labels.js";

const NODE_WIDTH = 14;
const ROW = 18;

// Draws into `box`; returns the number of links drawn. Throws what d3-sankey
// throws, so the caller can show it instead of a diagram. A click on an
// address opens its page; `onTransaction(id)` hears of a click on a transaction.
// `ends` (a Map from id to a word, "from" or "to") labels those nodes; `self`
// names the node scrolled into view; `fromLeft` draws the sources in the first
// column and the sinks in the last (else every node as near the right as its
// flows allow). Nodes that stand for merged smaller flows (mergeSmallFlows) say so.
export function drawSankey(box, prepared, { onTransaction, ends = new Map(), self, fromLeft = false } = {}) {
  const d3 = globalThis.d3;
  if (!d3 || typeof d3.sankey !== "function") throw new Error("the d3 and d3-sankey libraries did not load (run scripts/web-vendor)");

  const used = new Set();
  for (const l of prepared.links) { used.add(l.source); used.add(l.target); }
  // Only nodes that take part in a drawn flow get a place; numbers stay as given.
  const keep = prepared.nodes.filter((n) => used.has(n.index));
  const position = new Map(keep.map((n, i) => [n.index, i]));
  const nodes = keep.map((n) => ({ name: n.name, number: n.node, merged: n.merged ?? 0, total: n.total }));
  const links = prepared.links.map((l) => ({ source: position.get(l.source), target: position.get(l.target), value: l.value }));

  const { columns, widest } = columnsOf(nodes.length, links);
  const width = Math.max(box.clientWidth || 900, columns * 140);
  const height = Math.max(220, widest * ROW + 40);

  const layout = d3.sankey()
    .nodeWidth(NODE_WIDTH)
    .nodePadding(Math.max(4, Math.min(14, (height - 40) / Math.max(1, widest) - 4)))
    .nodeAlign(fromLeft ? d3.sankeyJustify : d3.sankeyRight)
    .extent([[8, 12], [width - 8, height - 12]]);
  const graph = layout({ nodes: nodes.map((n) => ({ ...n })), links: links.map((l) => ({ ...l })) });

  const tip = tooltip();
  const colour = (n) => (n.merged ? "#9aa3b2" : looksLikeTxid(n.name) ? "#8a6fd6" : "#2f8fd8");
  const kind = (n) => (n.merged ? "" : looksLikeTxid(n.name) ? "transaction" : "address");
  const nameOf = (n) => (n.merged ? n.name : `${kind(n)} ${shortId(n.name)}`);
  const svg = d3.create("svg").attr("width", width).attr("height", height).attr("role", "img")
    .attr("aria-label", `Sankey diagram of ${graph.links.length} value flows`);

  svg.append("g").selectAll("path").data(graph.links).join("path")
    .attr("class", "link")
    .attr("d", d3.sankeyLinkHorizontal())
    .attr("stroke", (l) => colour(l.source))
    .attr("stroke-width", (l) => Math.max(1, l.width))
    .on("mousemove", (event, l) => tip.show(event, `${formatCoins(l.value)}`,
      `from ${nameOf(l.source)}`, `to ${nameOf(l.target)}`))
    .on("mouseleave", () => tip.hide());

  const node = svg.append("g").selectAll("g").data(graph.nodes).join("g")
    .attr("class", (n) => (n.merged ? "node merged" : "node"))
    .attr("data-merged", (n) => (n.merged ? n.merged : null))
    .attr("data-end", (n) => ends.get(n.name) ?? null)
    .attr("data-self", (n) => (self !== undefined && n.name === self ? "" : null));
  node.append("rect")
    .attr("x", (n) => n.x0).attr("y", (n) => n.y0)
    .attr("width", (n) => n.x1 - n.x0).attr("height", (n) => Math.max(1, n.y1 - n.y0))
    .attr("fill", colour)
    .style("cursor", (n) => (n.name && !n.merged ? "pointer" : "default"))
    .on("mousemove", (event, n) => tip.show(event,
      n.merged ? `${n.name}, each smaller than the ones shown beside them` : `${ends.has(n.name) ? `${ends.get(n.name)}: ` : ""}${kind(n)} ${n.name || "(no id)"}`,
      ...(labelText(n.name) ? [`labels: ${labelText(n.name)}`] : []),
      ...(entityLabelText(n.name) ? [`entity labels: ${entityLabelText(n.name)}`] : []),
      `in ${formatCoins(d3.sum(n.targetLinks, (l) => l.value))}`, `out ${formatCoins(d3.sum(n.sourceLinks, (l) => l.value))}`))
    .on("mouseleave", () => tip.hide())
    .on("click", (_, n) => {
      if (!n.name || n.merged) return;
      tip.hide();
      if (!looksLikeTxid(n.name)) location.assign(addressUrl(n.name));
      else if (onTransaction) onTransaction(n.name);
      else location.assign(txUrl(n.name));
    });
  node.append("text")
    .attr("x", (n) => (n.x0 < width / 2 ? n.x1 + 5 : n.x0 - 5))
    .attr("y", (n) => (n.y0 + n.y1) / 2)
    .attr("dy", "0.35em")
    .attr("text-anchor", (n) => (n.x0 < width / 2 ? "start" : "end"))
    .attr("class", (n) => (labelText(n.name) ? "labelled" : null))
    .attr("data-address", (n) => (labelText(n.name) ? n.name : null))
    .text((n) => {
      if (n.merged) return n.name;
      const end = ends.has(n.name) ? `${ends.get(n.name)}: ` : "";
      return end + (labelText(n.name) ? `${labelText(n.name)} · ${shortId(n.name, 6, 4)}` : shortId(n.name, 8, 4));
    });

  box.replaceChildren(svg.node());
  // The address's own node in view: the box scrolls sideways to it.
  const mine = graph.nodes.find((n) => self !== undefined && n.name === self);
  if (mine) box.scrollLeft = Math.max(0, (mine.x0 + mine.x1) / 2 - box.clientWidth / 2);
  return graph.links.length;
}
