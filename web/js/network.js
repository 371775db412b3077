// Draws a graph answer ({nodes, edges}) with vis-network. Nodes and edges carry
// the fields the API gives them (label, title, group, value, shape, arrows);
// only the edge label, an amount, becomes text, since vis-network draws text labels.

import { formatAmount, formatCount, showState } from "./ui.js";
import { formatCoins } from "./amounts.js";
import { blockDate } from "./blockDates.js";
import { labelledNode, labelsReady } from "./labels.js";

// Above this many nodes the layout is found beforehand by d3-force and the
// diagram stays still; straight edges, and none while dragging, keep it responsive.
const LARGE = 400;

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
    title: `${e.from} → ${e.to}\n${formatCoins(e.label)} in block ${e.blockheight}${blockDate(e.blockheight) ? ` (${blockDate(e.blockheight)})` : ""}`,
  }));
  return { nodes, edges };
}

// Positions for a large graph, found by d3-force within a time budget. The
// simulation starts from d3's spiral in list order (the order of the walk), so
// what was met together starts together. Runs in slices, so the page stays
// responsive and `progress` can tell how far it got. Returns Map id -> {x, y}.
async function forceLayout(data, progress, budgetMs = Math.min(4000, 500 + data.nodes.length / 2)) {
  const d3 = globalThis.d3;
  const nodes = data.nodes.map((n) => ({ id: n.id }));
  const known = new Set(nodes.map((n) => n.id));
  const links = data.edges.filter((e) => known.has(e.from) && known.has(e.to)).map((e) => ({ source: e.from, target: e.to }));
  const simulation = d3.forceSimulation(nodes)
    .force("link", d3.forceLink(links).id((n) => n.id).distance(24).strength(0.7))
    .force("charge", d3.forceManyBody().strength(-14).theta(0.95).distanceMax(400))
    .force("x", d3.forceX().strength(0.03))
    .force("y", d3.forceY().strength(0.03))
    .stop();
  const started = performance.now();
  simulation.tick();
  // Cool down over as many steps as the budget allows at this machine's pace.
  const steps = Math.max(10, Math.min(300, Math.floor(budgetMs / Math.max(1, performance.now() - started))));
  simulation.alphaDecay(1 - Math.pow(simulation.alphaMin(), 1 / steps));
  for (let done = 1; done < steps;) {
    const slice = performance.now();
    while (done < steps && performance.now() - slice < 60) { simulation.tick(); done++; }
    progress?.(`Laying out ${formatCount(nodes.length)} nodes… ${Math.round((100 * done) / steps)}%`);
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  // vis-network draws a node about 20 units wide; spread the layout to fit.
  return new Map(nodes.map((n) => [n.id, { x: n.x * 3, y: n.y * 3 }]));
}

// Draws into `box`; `onNode(node)` is called when a node is clicked.
// `progress(text)` hears of the layout's progress. Resolves to the vis Network.
export async function drawNetwork(box, data, { onNode, progress } = {}) {
  const vis = globalThis.vis;
  if (!vis || typeof vis.Network !== "function") throw new Error("the vis-network library did not load (run scripts/web-vendor)");
  const large = data.nodes.length > LARGE && typeof globalThis.d3?.forceSimulation === "function";
  await labelsReady();
  let nodeList = data.nodes.map(labelledNode);
  if (large) {
    const at = await forceLayout(data, progress);
    nodeList = nodeList.map((n) => ({ ...n, ...at.get(n.id) }));
  }
  // How many nodes carry labels, for the page's tests.
  box.dataset.labelled = String(nodeList.filter((n) => n.labelled).length);
  const nodes = new vis.DataSet(nodeList);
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
    // A large graph comes laid out and stays still; a small one settles on its springs.
    physics: large ? false : {
      solver: "barnesHut",
      barnesHut: { gravitationalConstant: -3000, springLength: 90, avoidOverlap: 0.1 },
      stabilization: { iterations: 250, updateInterval: 25 },
    },
    interaction: { hover: true, tooltipDelay: 120, hideEdgesOnDrag: large, hideEdgesOnZoom: large },
  });
  const settled = () => {
    progress?.(null);
    box.dataset.settled = "true";
  };
  if (large) {
    network.once("afterDrawing", settled);
  } else {
    network.on("stabilizationProgress", (p) => progress?.(`Laying out ${formatCount(data.nodes.length)} nodes… ${Math.round((100 * p.iterations) / p.total)}%`));
    network.once("stabilizationIterationsDone", settled);
  }
  network.once("afterDrawing", () => { box.dataset.drawn = "true"; });
  if (onNode) {
    network.on("click", (params) => {
      if (params.nodes.length) onNode(nodes.get(params.nodes[0]));
    });
  }
  return network;
}

// Shows an empty state instead of a diagram when there is nothing to draw.
export async function drawOrEmpty(box, data, empty, options) {
  if (data.nodes.length === 0) {
    showState(box, "empty", empty);
    return null;
  }
  return drawNetwork(box, data, options);
}

// Steps upstream of `address` for every id that value flowed from: the fewest
// edges along the flow from it to the address (the address itself is 0).
export function stepsById(edges, address) {
  const into = new Map();
  for (const e of edges) {
    if (!into.has(e.to)) into.set(e.to, []);
    into.get(e.to).push(e.from);
  }
  const steps = new Map([[address, 0]]);
  const queue = [address];
  for (let q = 0; q < queue.length; q++) {
    const id = queue[q];
    for (const from of into.get(id) ?? []) {
      if (!steps.has(from)) {
        steps.set(from, steps.get(id) + 1);
        queue.push(from);
      }
    }
  }
  return steps;
}

// The part of a graph within `depth` steps upstream of the address: edges whose
// target is fewer than `depth` steps away, and the nodes they touch (the
// address's own node always). `depth` Infinity keeps everything.
export function networkWithin(data, steps, depth) {
  if (depth === Infinity) return data;
  const edges = data.edges.filter((e) => (steps.get(e.to) ?? Infinity) < depth);
  const touched = new Set(edges.flatMap((e) => [e.from, e.to]));
  const nodes = data.nodes.filter((n, i) => i === 0 || touched.has(n.id));
  return { nodes, edges };
}

// The `limit` nodes nearest `address` (fewest edges away, either way; ties in
// the order of the answer), and the edges between them: a large network opens
// on the part around the address. Nodes no edge reaches come last.
export function nearestPart(data, address, limit) {
  if (data.nodes.length <= limit) return data;
  const next = new Map();
  const link = (a, b) => { if (!next.has(a)) next.set(a, []); next.get(a).push(b); };
  for (const e of data.edges) { link(e.from, e.to); link(e.to, e.from); }
  const distance = new Map([[address, 0]]);
  const queue = [address];
  for (let q = 0; q < queue.length; q++) {
    for (const id of next.get(queue[q]) ?? []) {
      if (!distance.has(id)) { distance.set(id, distance.get(queue[q]) + 1); queue.push(id); }
    }
  }
  const ranked = data.nodes.map((n, i) => ({ n, i, d: distance.get(n.id) ?? Infinity }))
    .sort((a, b) => a.d - b.d || a.i - b.i)
    .slice(0, limit)
    .sort((a, b) => a.i - b.i)
    .map((r) => r.n);
  const kept = new Set(ranked.map((n) => n.id));
  return { nodes: ranked, edges: data.edges.filter((e) => kept.has(e.from) && kept.has(e.to)) };
}
