// Path answers ({nodes, edges} of GET /path/{from}/{to}) as Sankey answers
// ({nodes: [{node, name}], links: [{source, target, value}]}) that
// prepareSankey (sankeyData.js) makes drawable.

// The target address is node 0, so prepareSankey keeps the flows into it and
// sets aside the ones that turn back; the other ids follow in the order of the
// answer's nodes, then edge ends that no node names, in order of appearance.
export function pathSankey(answer, to) {
  const numbers = new Map();
  const nodes = [];
  const number = (id) => {
    if (!numbers.has(id)) {
      numbers.set(id, nodes.length);
      nodes.push({ node: nodes.length, name: id });
    }
    return numbers.get(id);
  };
  const edges = Array.isArray(answer?.edges) ? answer.edges : [];
  if (edges.length === 0) return { nodes, links: [] };
  number(to);
  for (const n of Array.isArray(answer?.nodes) ? answer.nodes : []) if (n && n.id) number(n.id);
  const links = edges.map((e) => ({ source: number(e.from), target: number(e.to), value: e.label }));
  return { nodes, links };
}

// The step limits offered, and the API's: whole numbers 1 to 64, 8 when none is given.
export const STEP_CHOICES = [2, 4, 6, 8, 10, 12, 16, 24, 32, 48, 64];
export const DEFAULT_STEPS = 8;

// The step limit a page parameter asks for, as the API would take it.
export function stepsFrom(text) {
  const s = String(text ?? "").trim();
  if (!/^\d+$/.test(s) || Number(s) === 0) return DEFAULT_STEPS;
  return Math.min(Number(s), 64);
}
