// Sankey answers ({nodes: [{node, name}], links: [{source, target, value}]})
// made ready for d3-sankey, which draws only acyclic flows and throws
// "circular link" otherwise. The answer is taken as it comes; what cannot be
// drawn is set aside with its reason, so the page can say so and list it.

// Returns {nodes, links, dropped}:
//   nodes   [{index, node, name}] in the answer's order;
//   links   [{source, target, value}] by node index, free of cycles;
//   dropped [{source, target, value, reason}] with reason "loop" (source is
//           target), "cycle" (closes a cycle), "unknown node" or "bad value".
export function prepareSankey(answer) {
  const given = Array.isArray(answer?.nodes) ? answer.nodes : [];
  const nodes = given.map((n, index) => ({ index, node: n?.node, name: String(n?.name ?? "") }));
  const indexOf = new Map();
  nodes.forEach((n) => { if (!indexOf.has(n.node)) indexOf.set(n.node, n.index); });

  const candidates = [];
  const dropped = [];
  for (const link of Array.isArray(answer?.links) ? answer.links : []) {
    const source = indexOf.get(link?.source);
    const target = indexOf.get(link?.target);
    const value = Number(link?.value);
    const entry = { source: link?.source, target: link?.target, value: link?.value };
    if (source === undefined || target === undefined) dropped.push({ ...entry, reason: "unknown node" });
    else if (!Number.isFinite(value) || value < 0) dropped.push({ ...entry, reason: "bad value" });
    else if (source === target) dropped.push({ ...entry, reason: "loop" });
    else candidates.push({ source, target, value, order: candidates.length });
  }

  const back = backLinks(nodes.length, candidates);
  const links = [];
  for (const link of candidates) {
    if (back.has(link.order)) dropped.push({ source: nodes[link.source].node, target: nodes[link.target].node, value: link.value, reason: "cycle" });
    else links.push({ source: link.source, target: link.target, value: link.value });
  }
  return { nodes, links, dropped };
}

// The links that a depth-first search meets as back links (to a node still on
// its path). Without them the graph has no cycle. The search runs against the
// flow, from node 0 (the address itself) first, so the flows into the address
// are kept and the ones that leave it are the ones set aside. Iterative, linear.
function backLinks(nodeCount, links) {
  const into = Array.from({ length: nodeCount }, () => []);
  for (const link of links) into[link.target].push(link);
  const state = new Uint8Array(nodeCount); // 0 unseen, 1 on the path, 2 done
  const back = new Set();
  for (let root = 0; root < nodeCount; root++) {
    if (state[root]) continue;
    const stack = [[root, 0]];
    state[root] = 1;
    while (stack.length) {
      const top = stack[stack.length - 1];
      const [node, next] = top;
      if (next === into[node].length) {
        state[node] = 2;
        stack.pop();
        continue;
      }
      top[1]++;
      const link = into[node][next];
      if (state[link.source] === 1) back.add(link.order);
      else if (state[link.source] === 0) {
        state[link.source] = 1;
        stack.push([link.source, 0]);
      }
    }
  }
  return back;
}

// Column of each node when flows run left to right: the longest chain of links
// that leads to it. Returns {depth: [..], columns, widest} (widest = most nodes in one column).
export function columnsOf(nodeCount, links) {
  const incoming = new Uint32Array(nodeCount);
  const out = Array.from({ length: nodeCount }, () => []);
  for (const l of links) { out[l.source].push(l.target); incoming[l.target]++; }
  const depth = new Array(nodeCount).fill(0);
  const queue = [];
  for (let i = 0; i < nodeCount; i++) if (incoming[i] === 0) queue.push(i);
  for (let q = 0; q < queue.length; q++) {
    const n = queue[q];
    for (const t of out[n]) {
      depth[t] = Math.max(depth[t], depth[n] + 1);
      if (--incoming[t] === 0) queue.push(t);
    }
  }
  const perColumn = new Map();
  let widest = 0;
  for (const d of depth) {
    const count = (perColumn.get(d) ?? 0) + 1;
    perColumn.set(d, count);
    widest = Math.max(widest, count);
  }
  return { depth, columns: perColumn.size, widest };
}

// A transaction id is 64 hex digits; everything else in the graph is an address.
export const looksLikeTxid = (name) => /^[0-9a-f]{64}$/i.test(name);

// Steps upstream of node 0 (the address): for each node, the fewest links from
// it along the flow to node 0; Infinity when no flow leads from it to node 0.
export function stepsToAddress(nodeCount, links) {
  const into = Array.from({ length: nodeCount }, () => []);
  for (const l of links) into[l.target].push(l.source);
  const steps = new Array(nodeCount).fill(Infinity);
  if (nodeCount === 0) return steps;
  steps[0] = 0;
  const queue = [0];
  for (let q = 0; q < queue.length; q++) {
    const n = queue[q];
    for (const s of into[n]) {
      if (steps[s] === Infinity) {
        steps[s] = steps[n] + 1;
        queue.push(s);
      }
    }
  }
  return steps;
}

// The links within `depth` steps of the address: those whose target is fewer
// than `depth` steps away. `depth` Infinity keeps every link.
export function withinSteps(links, steps, depth) {
  return depth === Infinity ? links : links.filter((l) => steps[l.target] < depth);
}

// The deepest view that shows at most `budget` links, given how many steps
// from the address each link's target is; where that would show fewer than
// `enough` links, one more step is taken while it keeps to `cap` links.
// Returns {depth, deepest}: depth is Infinity when every link fits, and at
// least 1 otherwise; deepest is the depth that shows every link that leads to
// the address.
export function depthForBudget(targetSteps, budget, { enough = 8, cap = 400 } = {}) {
  const perStep = new Map();
  let deepest = 0;
  for (const s of targetSteps) {
    if (!Number.isFinite(s)) continue;
    perStep.set(s, (perStep.get(s) ?? 0) + 1);
    deepest = Math.max(deepest, s + 1);
  }
  if (targetSteps.length <= budget) return { depth: Infinity, deepest };
  let depth = 1;
  let shown = perStep.get(0) ?? 0;
  while (depth < deepest) {
    const more = shown + (perStep.get(depth) ?? 0);
    if (more > budget && (shown >= enough || more > cap)) break;
    shown = more;
    depth++;
  }
  return { depth, deepest };
}

// Prepared data (see prepareSankey) with, per column of the drawing, the nodes
// beyond the `keep` that carry the most value merged into one node named
// "N smaller flows", whose links carry their totals: a column never holds more
// than keep + 1 nodes, so the diagram stays about one screen tall. The node of
// `self` (the address, by index) is never merged. Columns are those of
// columnsOf. Returns {nodes, links, dropped, merged}: nodes gain `merged`
// (how many nodes one stands for, 0 for the others) and `total` (its value);
// merged counts the nodes merged away.
export function mergeSmallFlows(prepared, { keep = 40, self = 0 } = {}) {
  const count = prepared.nodes.length;
  const { depth } = columnsOf(count, prepared.links);
  const through = new Float64Array(count);
  const inflow = new Float64Array(count);
  const outflow = new Float64Array(count);
  const used = new Uint8Array(count);
  for (const l of prepared.links) {
    outflow[l.source] += l.value;
    inflow[l.target] += l.value;
    used[l.source] = used[l.target] = 1;
  }
  for (let i = 0; i < count; i++) through[i] = Math.max(inflow[i], outflow[i]);
  const columns = new Map();
  for (let i = 0; i < count; i++) {
    if (!used[i]) continue;
    if (!columns.has(depth[i])) columns.set(depth[i], []);
    columns.get(depth[i]).push(i);
  }
  const into = new Int32Array(count).fill(-1); // the merged node a node goes into
  const nodes = prepared.nodes.map((n) => ({ ...n, merged: 0, total: through[n.index] }));
  let merged = 0;
  for (const members of columns.values()) {
    if (members.length <= keep + 1) continue;
    const ranked = [...members].sort((a, b) => (a === self ? -1 : b === self ? 1 : through[b] - through[a] || a - b));
    const small = ranked.slice(ranked.includes(self) ? keep + 1 : keep).filter((i) => i !== self);
    if (small.length < 2) continue;
    const index = nodes.length;
    const total = small.reduce((sum, i) => sum + through[i], 0);
    nodes.push({ index, node: null, name: `${small.length.toLocaleString("en-US")} smaller flows`, merged: small.length, total });
    for (const i of small) into[i] = index;
    merged += small.length;
  }
  if (merged === 0) return { ...prepared, nodes, merged: 0 };
  const sums = new Map();
  const links = [];
  for (const l of prepared.links) {
    const source = into[l.source] >= 0 ? into[l.source] : l.source;
    const target = into[l.target] >= 0 ? into[l.target] : l.target;
    const key = `${source}>${target}`;
    if (source !== l.source || target !== l.target) {
      if (sums.has(key)) { sums.get(key).value += l.value; continue; }
      const link = { source, target, value: l.value, merged: true };
      sums.set(key, link);
      links.push(link);
    } else {
      links.push(l);
    }
  }
  return { nodes, links, dropped: prepared.dropped, merged };
}
