// The front-end's data preparation, run by node's test runner: hour answers in
// the order of the day, Sankey answers made drawable for d3-sankey, and the
// graphs of the downloads.

import { test } from "node:test";
import assert from "node:assert/strict";
import { dayOrder, busiestHour } from "../../web/js/hours.js";
import { prepareSankey, columnsOf, stepsToAddress, withinSteps, depthForBudget } from "../../web/js/sankeyData.js";
import { pathSankey, stepsFrom } from "../../web/js/pathData.js";
import { graphOfNetwork, graphOfSankey, graphOfTxs, edgesCsv, nodesCsv, csvField, xmlText } from "../../web/js/exports.js";

const hoursWith = (entries) => {
  const data = new Array(24).fill(0);
  for (const [h, n] of entries) data[h] = n;
  return data;
};

test("hour answers come out as 24 hours of the day", () => {
  const cases = [
    { name: "labels sorted as text by /last24hour", answer: { labels: ["10", "2", "23", "9"], data: [4, 1, 7, 2] },
      data: hoursWith([[2, 1], [9, 2], [10, 4], [23, 7]]), present: true },
    { name: "two-digit labels of /totalhouranalysis", answer: { labels: ["00", "07", "18"], data: [1, 2, 5] },
      data: hoursWith([[0, 1], [7, 2], [18, 5]]), present: true },
    { name: "null lists", answer: { labels: null, data: null }, data: hoursWith([]), present: false },
    { name: "no answer at all", answer: null, data: hoursWith([]), present: false },
    { name: "labels that name no hour are ignored", answer: { labels: ["24", "x", "-1", "5"], data: [1, 1, 1, 3] },
      data: hoursWith([[5, 3]]), present: true, ignored: 3 },
    { name: "a count missing behind its label", answer: { labels: ["1", "2"], data: [6] },
      data: hoursWith([[1, 6]]), present: true, ignored: 1 },
  ];
  for (const c of cases) {
    const got = dayOrder(c.answer);
    assert.deepEqual(got.labels, Array.from({ length: 24 }, (_, h) => String(h).padStart(2, "0")), c.name);
    assert.deepEqual(got.data, c.data, c.name);
    assert.equal(got.present, c.present, c.name);
    assert.equal(got.ignored, c.ignored ?? 0, c.name);
    assert.equal(got.total, c.data.reduce((a, b) => a + b, 0), c.name);
  }
  assert.equal(busiestHour(dayOrder({ labels: ["3", "17"], data: [2, 9] })), "17");
  assert.equal(busiestHour(dayOrder({ labels: null, data: null })), null);
});

const nodes = (n) => Array.from({ length: n }, (_, i) => ({ node: i, name: `n${i}` }));
const pairs = (prepared) => prepared.links.map((l) => `${l.source}>${l.target}`);
const reasons = (prepared) => prepared.dropped.map((l) => `${l.source}>${l.target}:${l.reason}`);

test("Sankey answers lose only what d3-sankey cannot draw", () => {
  const cases = [
    { name: "a tree flows as it is",
      answer: { nodes: nodes(3), links: [{ source: 1, target: 0, value: 0.5 }, { source: 2, target: 1, value: 0.25 }] },
      links: ["1>0", "2>1"], dropped: [] },
    { name: "the unknown-end case: an input address numbered 0 closes a cycle; the flow into 0 stays",
      answer: { nodes: nodes(2), links: [{ source: 1, target: 0, value: 1 }, { source: 0, target: 1, value: 2 }] },
      links: ["1>0"], dropped: ["0>1:cycle"] },
    { name: "a link into itself",
      answer: { nodes: nodes(2), links: [{ source: 0, target: 0, value: 1 }, { source: 1, target: 0, value: 1 }] },
      links: ["1>0"], dropped: ["0>0:loop"] },
    { name: "a longer cycle loses one link",
      answer: { nodes: nodes(3), links: [{ source: 0, target: 1, value: 1 }, { source: 1, target: 2, value: 1 }, { source: 2, target: 0, value: 1 }] },
      links: ["1>2", "2>0"], dropped: ["0>1:cycle"] },
    { name: "links to numbers no node has, and unusable amounts",
      answer: { nodes: nodes(2), links: [{ source: 1, target: 7, value: 1 }, { source: 1, target: 0, value: -3 }, { source: 1, target: 0, value: "x" }] },
      links: [], dropped: ["1>7:unknown node", "1>0:bad value", "1>0:bad value"] },
    { name: "null links", answer: { nodes: [{ node: 0, name: "" }], links: null }, links: [], dropped: [] },
    { name: "parallel links stay", answer: { nodes: nodes(2), links: [{ source: 1, target: 0, value: 1 }, { source: 1, target: 0, value: 2 }] },
      links: ["1>0", "1>0"], dropped: [] },
  ];
  for (const c of cases) {
    const got = prepareSankey(c.answer);
    assert.deepEqual(pairs(got), c.links, c.name);
    assert.deepEqual(reasons(got), c.dropped, c.name);
    assert.equal(got.nodes.length, (c.answer.nodes ?? []).length, c.name);
  }
});

test("a long chain is prepared without deep recursion and laid out in columns", () => {
  const n = 200_000;
  const links = Array.from({ length: n - 1 }, (_, i) => ({ source: i + 1, target: i, value: 1 }));
  links.push({ source: 0, target: n - 1, value: 1 }); // closes the whole chain into one cycle
  const got = prepareSankey({ nodes: nodes(n), links });
  assert.equal(got.links.length, n - 1);
  assert.deepEqual(reasons(got), [`0>${n - 1}:cycle`]);
  const layout = columnsOf(n, got.links);
  assert.equal(layout.columns, n);
  assert.equal(layout.widest, 1);
});

test("a long history opens on the steps nearest the address that fit the budget", () => {
  // 0 <- 1 <- 2 <- 3, with 4 and 5 also paying 1, and 6 flowing nowhere near 0.
  const links = [[1, 0], [2, 1], [4, 1], [5, 1], [3, 2], [6, 3]].map(([source, target]) => ({ source, target, value: 1 }));
  links.push({ source: 6, target: 7, value: 1 });
  const steps = stepsToAddress(8, links);
  assert.deepEqual(steps, [0, 1, 2, 3, 2, 2, 4, Infinity]);
  const targets = links.map((l) => steps[l.target]);
  const cases = [
    { budget: 100, depth: Infinity },
    { budget: 4, depth: 2 }, // 1 link into 0, 3 into 1
    { budget: 5, depth: 3 },
    { budget: 1, depth: 1 },
    { budget: 0, depth: 1 }, // never fewer than one step
    { budget: 1, enough: 4, cap: 10, depth: 2 }, // one flow is too few: a step more
    { budget: 1, enough: 5, cap: 10, depth: 3 },
    { budget: 1, enough: 5, cap: 4, depth: 2 }, // but never past the cap
  ];
  for (const c of cases) {
    const got = depthForBudget(targets, c.budget, { enough: c.enough ?? 0, cap: c.cap ?? 0 });
    assert.equal(got.depth, c.depth, `budget ${c.budget}`);
    assert.equal(got.deepest, 4, `budget ${c.budget}`);
  }
  const pick = (depth) => withinSteps(links, steps, depth).map((l) => `${l.source}>${l.target}`);
  assert.deepEqual(pick(1), ["1>0"]);
  assert.deepEqual(pick(2), ["1>0", "2>1", "4>1", "5>1"]);
  assert.deepEqual(pick(4), ["1>0", "2>1", "4>1", "5>1", "3>2", "6>3"]);
  assert.equal(pick(Infinity).length, links.length);
  assert.deepEqual(depthForBudget([], 10), { depth: Infinity, deepest: 0 });
});

test("path answers become Sankey data with the target first, cycles set aside", () => {
  const edge = (from, to, label) => ({ txid: "t", from, to, label, arrows: "to", blockheight: 1 });
  const answer = {
    nodes: [{ id: "aS" }, { id: "t1" }, { id: "aD" }, { id: "t2" }],
    // aS -> t1 -> aD, and around again through t2; aX has no node.
    edges: [edge("aS", "t1", 1), edge("t1", "aD", 1), edge("aD", "t2", 0.5), edge("t2", "aS", 0.5), edge("aX", "t1", 2)],
  };
  const data = pathSankey(answer, "aD");
  assert.deepEqual(data.nodes.map((n) => n.name), ["aD", "aS", "t1", "t2", "aX"]);
  assert.deepEqual(data.links.map((l) => `${l.source}>${l.target}`), ["1>2", "2>0", "0>3", "3>1", "4>2"]);
  const prepared = prepareSankey(data);
  assert.deepEqual(pairs(prepared), ["1>2", "2>0", "3>1", "4>2"]);
  assert.deepEqual(reasons(prepared), ["0>3:cycle"]);
  // No path: nothing to number.
  assert.deepEqual(pathSankey({ nodes: [{ id: "aS" }], edges: null }, "aD"), { nodes: [], links: [] });
  // An unknown first address: its all-empty node takes no number.
  assert.deepEqual(pathSankey({ nodes: [{ id: "" }], edges: [edge("aS", "aD", 1)] }, "aD").nodes.map((n) => n.name), ["aD", "aS"]);
});

test("page step limits are read as the API reads them", () => {
  const cases = [[null, 8], ["", 8], ["3", 3], ["64", 64], ["65", 64], ["0", 8], ["-1", 8], ["abc", 8], ["2.5", 8], [" 4 ", 4]];
  for (const [text, steps] of cases) assert.equal(stepsFrom(text), steps, String(text));
});

const TX = "ab".repeat(32);

test("download graphs: every edge names nodes of the graph, CSV quoted where needed", () => {
  const cases = [
    { name: "a network answer, an edge end missing from its nodes",
      graph: graphOfNetwork({ nodes: [{ id: "1A", type: "address", group: "7" }, { id: "1A", type: "address", group: "9" }],
        edges: [{ txid: TX, from: "1A", to: TX, label: 0.5, arrows: "to", blockheight: 7 }] }),
      edges: `from,to,txid,amount,blockheight\r\n1A,${TX},${TX},0.5,7\r\n`,
      nodes: `id,type,group,labels\r\n1A,address,7,\r\n${TX},tx,,\r\n` },
    { name: "an empty answer", graph: graphOfNetwork({ nodes: null, edges: null }),
      edges: "from,to,txid,amount,blockheight\r\n", nodes: "id,type,group,labels\r\n" },
    { name: "Sankey numbers become names",
      graph: graphOfSankey({ nodes: [{ node: 0, name: "1A" }, { node: 1, name: TX }], links: [{ source: 1, target: 0, value: 1e-8 }] }),
      edges: `from,to,txid,amount,blockheight\r\n${TX},1A,,1e-8,\r\n`, nodes: `id,type,group,labels\r\n1A,address,,\r\n${TX},tx,,\r\n` },
    { name: "Sankey links take the txid and height of their edge in the network of the same tree",
      graph: graphOfSankey({ nodes: [{ node: 0, name: "1A" }, { node: 1, name: TX }, { node: 2, name: "1B" }],
        links: [{ source: 1, target: 0, value: 0.25 }, { source: 2, target: 1, value: 0.5 }, { source: 2, target: 1, value: 0.7 }] },
      { edges: [{ txid: TX, from: TX, to: "1A", label: 0.25, blockheight: 9 }, { txid: TX, from: "1B", to: TX, label: 0.7, blockheight: 9 },
        { txid: TX, from: "1B", to: TX, label: 0.5, blockheight: 8 }] }),
      edges: `from,to,txid,amount,blockheight\r\n${TX},1A,${TX},0.25,9\r\n1B,${TX},${TX},0.5,8\r\n1B,${TX},${TX},0.7,9\r\n`,
      nodes: `id,type,group,labels\r\n1A,address,,\r\n${TX},tx,,\r\n1B,address,,\r\n` },
    { name: "transaction records, a quote and a comma in an address",
      graph: graphOfTxs([{ txid: TX, from: 'a"b', to: "c,d", amount: 0, blockheight: "12" }]),
      edges: `from,to,txid,amount,blockheight\r\n"a""b","c,d",${TX},0,12\r\n`,
      nodes: 'id,type,group,labels\r\n"a""b",address,,\r\n"c,d",address,,\r\n' },
  ];
  for (const c of cases) {
    assert.equal(edgesCsv(c.graph), c.edges, c.name);
    assert.equal(nodesCsv(c.graph), c.nodes, c.name);
    const ids = new Set(c.graph.nodes.map((n) => n.id));
    for (const e of c.graph.edges) assert.ok(ids.has(e.from) && ids.has(e.to), c.name);
  }
  assert.equal(csvField("line\nend"), '"line\nend"');
  assert.equal(xmlText(`<a href="x">&'\u0001\uFFFE`), "&lt;a href=&quot;x&quot;&gt;&amp;&apos;");
});

test("small flows are merged per column, the address's node and the largest kept", async () => {
  const { mergeSmallFlows } = await import("../../web/js/sankeyData.js");
  // Node 0 the address, paid by 1..n, each paid in turn by one more node.
  const wide = (n) => {
    const links = [];
    for (let i = 1; i <= n; i++) links.push({ source: i, target: 0, value: i });
    for (let i = 1; i <= n; i++) links.push({ source: n + i, target: i, value: i / 2 });
    return prepareSankey({ nodes: nodes(2 * n + 1), links });
  };
  const cases = [
    { name: "a column of 41 stays whole", n: 41, merged: 0, links: 82 },
    { name: "a column of 42 merges its two smallest", n: 42, merged: 4, links: 80 + 2 },
    { name: "a column of 100 keeps the 40 largest", n: 100, merged: 120, links: 80 + 2 },
  ];
  for (const c of cases) {
    const got = mergeSmallFlows(wide(c.n), { keep: 40, self: 0 });
    assert.equal(got.merged, c.merged, c.name);
    assert.equal(got.links.length, c.links, c.name);
    const total = (links) => links.reduce((sum, l) => sum + l.value, 0);
    assert.equal(total(got.links), total(wide(c.n).links), `${c.name}: no value lost`);
    const mergedNodes = got.nodes.filter((n) => n.merged);
    if (c.merged) {
      assert.deepEqual(mergedNodes.map((n) => n.name), [`${c.n - 40} smaller flows`, `${c.n - 40} smaller flows`], c.name);
      // The largest payers keep their own nodes.
      assert.ok(got.links.some((l) => l.source === c.n && l.target === 0), c.name);
      assert.ok(!got.links.some((l) => l.source === 1 && l.target === 0), c.name);
    }
  }
});

test("the opening step count: the most up to 8 with at most the budget of flows", async () => {
  const { chooseSteps } = await import("../../web/js/stepChoice.js");
  const answers = (counts) => (n) => Promise.resolve({ edges: counts[n - 1] === null ? null : Array(counts[n - 1]).fill({}) });
  const cases = [
    { name: "grows past the budget at 4", counts: [10, 60, 250, 1671, 5000], steps: 3, over: { steps: 4, flows: 1671 } },
    { name: "whole at 3: every count up to 8 shows the same", counts: [5, 9, 12, 12], steps: 8, over: null },
    { name: "one step is already too many", counts: [900], steps: 1, over: null, tooMany: true },
    { name: "fits at 8", counts: [1, 2, 3, 4, 5, 6, 7, 8], steps: 8, over: null },
    { name: "no flows at all", counts: [null, null], steps: 8, over: null },
    { name: "exactly the budget fits", counts: [100, 300, 301], steps: 2, over: { steps: 3, flows: 301 } },
  ];
  for (const c of cases) {
    const asked = [];
    const got = await chooseSteps((n) => { asked.push(n); return answers(c.counts)(n); }, { most: 8, budget: 300 });
    assert.equal(got.steps, c.steps, c.name);
    assert.deepEqual(got.over, c.over, c.name);
    assert.equal(Boolean(got.tooMany), Boolean(c.tooMany), c.name);
    assert.deepEqual(asked, asked.map((_, i) => i + 1), `${c.name}: asked upward`);
  }
});

test("amounts carry eight decimals and the unit settings.js names", async () => {
  const { formatCoins, coinUnit } = await import("../../web/js/amounts.js");
  assert.equal(formatCoins(0.5, "BTC"), "0.50000000 BTC");
  assert.equal(formatCoins(1e-8, "BTC"), "0.00000001 BTC");
  assert.equal(formatCoins(1234.5, "LTC"), "1,234.50000000 LTC");
  assert.equal(formatCoins("x", "BTC"), "x");
  assert.equal(coinUnit({ apiPort: "1" }), "BTC");
  assert.equal(coinUnit({ unit: "tBTC" }), "tBTC");
});

test("the header's state line says where the walk stands", async () => {
  const { stateText, agoText, leftText } = await import("../../web/js/walkStateText.js");
  const now = Date.parse("2026-12-21T12:00:00Z");
  const status = (o) => ({ mode: "follow", walking: false, storedHeight: null, nodeHeight: null,
    transactionsPerSecond: 0, lastBlockTime: null, ...o });
  const cases = [
    { name: "walking, its speed known", status: status({ walking: true, storedHeight: 1200, nodeHeight: 4800, transactionsPerSecond: 812.4 }),
      blocksPerSecond: 2, text: "walking: block 1,200 of 4,800 · 812 tx/s · about 30 min left" },
    { name: "walking, at the first answer", status: status({ walking: true, storedHeight: 10, nodeHeight: 50, transactionsPerSecond: 3 }),
      text: "walking: block 10 of 50 · 3 tx/s" },
    { name: "following, its confirmations under the tip", status: status({ storedHeight: 4798, nodeHeight: 4800,
      lastBlockTime: "2026-12-21T11:57:00Z" }), text: "synced · block 4,798 · 3 min ago" },
    { name: "serving only: no node height", status: status({ mode: "serve", storedHeight: 7, lastBlockTime: "2026-12-21T09:00:00Z" }),
      text: "synced · block 7 · 3 h ago" },
    { name: "stopped short of the tip", status: status({ storedHeight: 4000, nodeHeight: 4800 }), text: "behind the node by 800 blocks" },
    { name: "an empty store", status: status({}), text: "no blocks stored" },
  ];
  for (const c of cases) assert.equal(stateText(c.status, { now, blocksPerSecond: c.blocksPerSecond ?? null }), c.text, c.name);
  assert.equal(agoText(now - 20_000, now), "just now");
  assert.equal(agoText(now - 3 * 86_400_000, now), "3 days ago");
  assert.equal(leftText(-1), null);
  assert.equal(leftText(Infinity), null);
});
