// Draws a graph answer ({nodes, edges}) with vis-network. Nodes and edges carry
// the fields the API gives them (label, title, group, value, shape, arrows);
// only the edge label, an amount, becomes text, since vis-network draws text labels.

import { formatAmount, formatCount, showState } from "./ui.js";

// Above this many nodes the layout settles in fewer steps, straight edges and
// no edges while dragging keep the diagram responsive.
const LARGE = 1500;

// Nodes without duplicates of an id (vis-network refuses those) and edges with text labels.
export function networkData(answer) {
  const seen = new Set();
  const nodes = [];
  for (const n of Array.isArray(answer?.nodes) ? answer.nodes : []) {
    if (!n || seen.has(n.id)) continue;
    seen.add(n.id);
    nodes.push({ ...n });
  }
  const edges = (Array.isArray(answer?.edges) ? answer.edges : []).map((e) => ({
    ...e,
    label: formatAmount(e.label),
    title: `${e.from} → ${e.to}\n${formatAmount(e.label)} in block ${e.blockheight}`,
  }));
  return { nodes, edges };
}

// Draws into `box`; `onNode(node)` is called when a node is clicked.
// `progress(text)` hears of the layout's progress. Returns the vis Network.
export function drawNetwork(box, data, { onNode, progress } = {}) {
  const vis = globalThis.vis;
  if (!vis || typeof vis.Network !== "function") throw new Error("the vis-network library did not load (run scripts/web-vendor)");
  const large = data.nodes.length > LARGE;
  const nodes = new vis.DataSet(data.nodes);
  const edges = new vis.DataSet(data.edges);
  box.replaceChildren();
  const network = new vis.Network(box, { nodes, edges }, {
    autoResize: true,
    layout: { improvedLayout: !large && data.nodes.length <= 300 },
    nodes: { scaling: { min: 6, max: 28 }, size: 10, font: { size: 11, face: "ui-monospace, monospace" } },
    edges: {
      width: 1,
      color: { color: "#9fb0c8", highlight: "#2f6fed", hover: "#2f6fed" },
      font: { size: 9, align: "middle", color: "#5f6b7f", strokeWidth: 2 },
      smooth: large ? false : { type: "continuous" },
      arrows: { to: { scaleFactor: 0.5 } },
    },
    physics: {
      solver: "barnesHut",
      barnesHut: { gravitationalConstant: -3000, springLength: 90, avoidOverlap: 0.1 },
      stabilization: { iterations: large ? 120 : 400, updateInterval: 20 },
    },
    interaction: { hover: true, tooltipDelay: 120, hideEdgesOnDrag: large, hideEdgesOnZoom: large, navigationButtons: false },
  });
  if (progress) {
    network.on("stabilizationProgress", (p) => progress(`Laying out ${formatCount(data.nodes.length)} nodes… ${Math.round((100 * p.iterations) / p.total)}%`));
  }
  network.once("stabilizationIterationsDone", () => {
    // A settled large graph stays still; a small one keeps its springs.
    if (large) network.setOptions({ physics: false });
    if (progress) progress(null);
    box.dataset.settled = "true";
  });
  network.once("afterDrawing", () => { box.dataset.drawn = "true"; });
  if (onNode) {
    network.on("click", (params) => {
      if (params.nodes.length) onNode(nodes.get(params.nodes[0]));
    });
  }
  return network;
}

// Shows an empty state instead of a diagram when there is nothing to draw.
export function drawOrEmpty(box, data, empty, options) {
  if (data.nodes.length === 0) {
    showState(box, "empty", empty);
    return null;
  }
  return drawNetwork(box, data, options);
}
