// Browser tests of the web front-end against a running chainflow that has
// walked a demo chain: every view loads and draws, an address click leads to
// its Sankey diagram, the connection view draws the paths between two
// addresses, the hour charts come in the order of the day, and the
// failure states say what is wrong. Saves a screenshot of every view.
//
//   node run.mjs --web http://127.0.0.1:W/ --api http://127.0.0.1:A \
//                [--refused-api http://127.0.0.1:R] [--dead-api http://127.0.0.1:D] \
//                [--budget-api http://127.0.0.1:B (the same store, "maxTreeEdges" small)] \
//                [--artifacts DIR] [--chromium /usr/bin/chromium]
//
// Exits 0 when every check passed, 1 otherwise; prints one line per check and
// a closing "N passed, N failed" line. ONLY=TEXT in the environment runs only
// the checks whose name holds TEXT.

import { mkdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { prepareSankey, mergeSmallFlows, columnsOf } from "../../web/js/sankeyData.js";
import { chooseSteps } from "../../web/js/stepChoice.js";

const preparedDrop = (answer) => prepareSankey(answer).dropped.length;

const here = path.dirname(fileURLToPath(import.meta.url));
const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, a, i, all) => {
  if (a.startsWith("--")) pairs.push([a.slice(2), all[i + 1]]);
  return pairs;
}, []));
const web = new URL(args.web ?? "").href;
const api = (args.api ?? "").replace(/\/$/, "");
const artifacts = path.resolve(args.artifacts ?? path.join(here, "artifacts"));
mkdirSync(artifacts, { recursive: true });

const TIMEOUT = 60_000;
const results = [];

async function apiJson(route) {
  const text = await (await fetch(api + route)).text();
  return JSON.parse(text);
}

function check(cond, what) {
  if (!cond) throw new Error(what);
}

// A page whose console errors and uncaught exceptions are collected.
async function openPage(browser, { settingsPort, width = 1280, height = 900 } = {}) {
  const context = await browser.newContext({ viewport: { width, height } });
  const page = await context.newPage();
  page.setDefaultTimeout(TIMEOUT);
  page.problems = [];
  page.on("console", (m) => { if (m.type() === "error") page.problems.push(`console: ${m.text()}`); });
  page.on("pageerror", (e) => page.problems.push(`exception: ${e.message}`));
  if (settingsPort) {
    // The same front-end, told to use another API port.
    await page.route("**/settings.js", (route) => route.fulfill({
      contentType: "text/javascript",
      body: `window.chainflowSettings = {"apiPort": "${settingsPort}"};\n`,
    }));
  }
  return page;
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
}

async function noErrorStates(page) {
  const errors = await page.locator('[data-state="error"]').allTextContents();
  check(errors.length === 0, `error states on the page: ${errors.join(" | ")}`);
  check(await page.locator("#banner").isHidden(), `banner shown: ${await page.locator("#banner").textContent()}`);
}

const cases = [];
const test = (name, fn) => cases.push({ name, fn });

test("overview shows the latest transactions and addresses, the known addresses and the graph", async (browser) => {
  const page = await openPage(browser);
  await page.goto(new URL("index.html", web).href);
  const lastTx = await apiJson("/lasttx");
  const lastAddr = await apiJson("/lastaddr");
  const all = await apiJson("/alladdresses");
  const map = await apiJson("/map");
  check(lastTx.length > 0 && all.length > 0 && map.nodes.length > 0, "the demo store is empty");

  await page.locator("#last-tx tbody tr").first().waitFor();
  check(await page.locator("#last-tx tbody tr").count() === lastTx.length, "one row per latest transaction");
  // The header's state line, from /status: a store served without a walk is synced at its highest block.
  const status = await apiJson("/status");
  await page.locator("#site-header .walk-state").waitFor();
  const state = (await page.locator("#site-header .walk-state").textContent()) ?? "";
  check(state.startsWith(`synced · block ${status.storedHeight.toLocaleString("en-US")} · `), `the state line: "${state}"`);
  check(await page.locator(`#last-tx [title="${lastTx[0].txid}"]`).count() === 1, "the newest transaction comes first");
  await page.locator("#last-addr tbody tr").first().waitFor();
  check(await page.locator("#last-addr tbody tr").count() === lastAddr.length, "one row per latest address");
  const firstAddr = (await page.locator("#last-addr tbody tr").first().textContent()) ?? "";
  check(firstAddr.includes(lastAddr[0].hash), "the newest address comes first");

  await page.locator("#addresses tbody tr").first().waitFor();
  const pager = (await page.locator("#addresses .pager").textContent()) ?? "";
  check(pager.includes(`of ${all.length.toLocaleString("en-US")} addresses`), `pager counts every address: "${pager}"`);
  // The cards are the store's counts, not the lengths of capped listings.
  const stats = await apiJson("/stats");
  await page.waitForFunction(() => document.querySelector("#stat-labels")?.textContent !== "–");
  for (const [id, value] of [["stat-blocks", stats.blocks], ["stat-transactions", stats.transactions],
    ["stat-addresses", stats.addresses], ["stat-edges", stats.flows], ["stat-nodes", stats.nodes],
    ["stat-labels", stats.labels], ["stat-height", stats.storedHeight]]) {
    check((await page.locator(`#${id}`).textContent()) === value.toLocaleString("en-US"), `${id} shows ${value}`);
  }
  // The latest blocks, newest first, and the next page of them.
  const blocks = await apiJson("/blocks");
  await page.locator("#last-blocks tbody tr").first().waitFor();
  check(await page.locator("#last-blocks tbody tr").count() === blocks.length, "one row per latest block");
  check((await page.locator("#last-blocks tbody tr").first().textContent()).includes(String(blocks[0].height)), "the newest block first");
  await page.locator("#last-blocks button", { hasText: "Older" }).click();
  const older = await apiJson(`/blocks?before=${blocks[blocks.length - 1].height}`);
  await page.waitForFunction((h) => document.querySelector("#last-blocks tbody tr")?.textContent.includes(h), String(older[0].height));
  // The latest transactions show what their outputs pay; the address table has no always-empty columns.
  await page.waitForFunction(() => document.querySelectorAll("#last-tx [data-pending]").length === 0);
  const value = await page.locator("#last-tx tbody tr").first().locator("td.num .amount").first().textContent();
  const decoded = (await apiJson(`/tx/${lastTx[0].txid}`)).decoded;
  const total = decoded.outputs.reduce((t, o) => t + Math.round(o.value * 1e8), 0) / 1e8;
  check(value === `${total.toLocaleString("en-US", { maximumFractionDigits: 8 })} coins`, `the newest transaction's value: ${value}`);
  const heads = (await page.locator("#last-addr thead").textContent()).toLowerCase();
  check(!heads.includes("amount") && !heads.includes("bittrex"), `latest addresses without empty columns: ${heads}`);

  // The graph waits for its button, then draws only what connects.
  check(await page.locator("#graph-canvas").isHidden(), "the graph is not drawn before it is asked for");
  check(await page.locator("#graph-legend").isVisible(), "the graph has a legend");
  await page.locator("#graph-draw").click();
  await page.locator("#graph-canvas[data-drawn] canvas").waitFor({ timeout: 120_000 });
  await page.locator("#graph-canvas[data-settled]").waitFor({ timeout: 180_000 });
  await noErrorStates(page);
  await shot(page, "overview");

  // Searching narrows the list to the addresses that hold the text.
  const needle = all[Math.floor(all.length / 2)].id.slice(3, 11);
  const expected = all.filter((n) => n.id.toLowerCase().includes(needle.toLowerCase())).length;
  await page.fill("#address-filter", needle);
  const rows = page.locator("#addresses tbody tr");
  await page.waitForFunction((n) => document.querySelector("#addresses .pager")?.textContent.includes(` of ${n} `), expected.toLocaleString("en-US"));
  for (const text of await rows.allTextContents()) check(text.toLowerCase().includes(needle.toLowerCase()), `row "${text}" does not hold "${needle}"`);
  await page.fill("#address-filter", "no address holds this text");
  await page.locator('#addresses [data-state="empty"]').waitFor();
  await shot(page, "overview-search-empty");
  check(page.problems.length === 0, page.problems.join("\n"));
});

test("an address click leads to its Sankey diagram and upstream network", async (browser) => {
  const page = await openPage(browser);
  const treeRequests = [];
  page.on("request", (r) => { if (r.url().includes("/address/")) treeRequests.push(r.url()); });
  await page.goto(new URL("index.html", web).href);
  const link = page.locator("#last-tx tbody tr").first().locator("a.address-link").last();
  const address = await link.getAttribute("title");
  await link.click();
  await page.waitForURL(/address\.html\?a=/);
  check(new URL(page.url()).searchParams.get("a") === address, "the address page shows the clicked address");

  // The page asks for the steps it shows, never for a whole tree it would not show, and follows time.
  await page.locator("#up-steps-note[data-steps]").waitFor({ state: "attached" });
  const opening = Number(await page.locator("#depth").inputValue());
  check(opening > 0, `the page opens on a number of steps, not on "${opening}"`);
  const sankey = await apiJson(`/address/sankey/${encodeURIComponent(address)}?steps=${opening}&order=time`);
  check(Array.isArray(sankey.links) && sankey.links.length > 0, "the clicked address has inflows in the store");
  await page.locator("#sankey-canvas svg path.link").first().waitFor({ state: "attached" });
  const dropped = Number(await page.locator("#sankey-notice [data-dropped]").getAttribute("data-dropped", { timeout: 1000 }).catch(() => 0)) || 0;
  const drawable = sankey.links.length - dropped;
  const drawnCount = () => page.locator("#sankey-canvas svg path.link").count();
  const shown = (await page.locator("#sankey-shown").textContent()) ?? "";
  check(shown.startsWith(`Showing ${(await drawnCount()).toLocaleString("en-US")} of ${drawable.toLocaleString("en-US")} flows.`),
    `"${shown}": every link of the ${opening} steps is drawn or listed as left out (${dropped} left out of ${sankey.links.length})`);
  await page.locator("#network-canvas[data-drawn] canvas").waitFor();
  await noErrorStates(page);
  await shot(page, "address");
  const opened = treeRequests.filter((u) => /\/address\/(network|sankey|downstream|downstream-sankey)\//.test(u));
  check(opened.length > 0 && opened.every((u) => /\?steps=[1-8]&order=time$/.test(u))
    && opened.filter((u) => u.includes("/address/sankey/")).every((u) => u.endsWith(`?steps=${opening}&order=time`)),
    `the page asked for a few steps, in time order: ${opened.join(", ")}`);

  // Each step choice asks the API again; "all" asks for the whole tree.
  const full = await apiJson(`/address/sankey/${encodeURIComponent(address)}?order=time`);
  const asked = page.waitForRequest((r) => r.url().includes("/address/sankey/") && r.url().endsWith("?order=time"));
  await page.selectOption("#depth", "all");
  await asked;
  await page.waitForFunction((n) => document.querySelector("#sankey-shown")?.textContent.includes(` of ${n} flows.`),
    (full.links.length - (prepareDropped(full))).toLocaleString("en-US"));
  const one = page.waitForRequest((r) => r.url().includes("/address/network/") && r.url().endsWith("?steps=1&order=time"));
  await page.selectOption("#depth", "1");
  await one;
  const into = full.links.filter((l) => l.target === 0 && l.source !== 0);
  await page.waitForFunction((n) => document.querySelectorAll("#sankey-canvas svg path.link").length === n, into.length);
  await page.locator("#network-canvas[data-drawn] canvas").waitFor();
  const payers = new Set(into.map((l) => l.source)).size;
  check((await page.locator("#network-caption").textContent()).startsWith(`${payers + 1} of `),
    `one step upstream: the address and what paid it: ${await page.locator("#network-caption").textContent()}`);

  // Hovering a flow tells its amount.
  await page.locator("#sankey-canvas svg path.link").first().scrollIntoViewIfNeeded();
  const middle = await page.locator("#sankey-canvas svg path.link").first().evaluate((path) => {
    const p = path.getPointAtLength(path.getTotalLength() / 2);
    const at = new DOMPoint(p.x, p.y).matrixTransform(path.getScreenCTM());
    return { x: at.x, y: at.y };
  });
  await page.mouse.move(middle.x, middle.y);
  const tip = page.locator(".tooltip");
  await tip.waitFor({ state: "visible" });
  check(/^\d[\d,]*(\.\d+)?/.test((await tip.textContent()) ?? ""), `tooltip shows an amount: "${await tip.textContent()}"`);
  await page.mouse.move(0, 0);

  const network = await apiJson(`/address/network/${encodeURIComponent(address)}?steps=1&order=time`);
  await page.locator("#flows tbody tr").first().waitFor();
  const flows = (await page.locator("#flows .pager").textContent()) ?? "";
  check(flows.includes(`of ${network.edges.length.toLocaleString("en-US")} flows`), `flow table counts every edge shown: "${flows}"`);
  // Every height in the list has its block's date beside it, and the list sorts by date.
  const cells = async () => page.locator("#flows tbody tr").first().locator("td").allTextContents();
  const [, , amount, height, date] = await cells();
  check(/^\d[\d,]*\.\d{8} BTC$/.test(amount), `an amount with 8 decimals and its unit: "${amount}"`);
  const stored = await apiJson(`/blocktimes?heights=${height.trim()}`);
  check(stored.length === 1 && /^[A-Z][a-z]{2} \d{1,2}, \d{4}, \d{2}:\d{2}$/.test(date)
    && date.includes(String(new Date(stored[0].time * 1000).getFullYear())), `block ${height} shows its date: "${date}"`);
  await page.locator('#flows button.flow-sort[data-sort="date"]').click();
  const latest = Math.max(...network.edges.map((e) => e.blockheight));
  check((await cells())[3] === String(latest), "sorted by date, the latest block comes first");

  // A transaction in the flows opens its flows; an address in them opens its page.
  const tx = page.locator("#flows tbody tr").first().locator("button.tx-button").last();
  const txid = await tx.getAttribute("title");
  await tx.click();
  await page.locator(`#tx-detail[data-txid="${txid}"] tbody tr`).first().waitFor();
  check(page.problems.length === 0, page.problems.join("\n"));
});

// The links prepareSankey leaves out, counted as the page counts them.
const prepareDropped = preparedDrop;

test("the address page shows where the value went, with its own step choice", async (browser) => {
  const page = await openPage(browser);
  const lastTx = await apiJson("/lasttx");
  // An early address of the chain pays onward; its downstream tree is the larger one.
  const all = await apiJson("/alladdresses");
  let address = null;
  for (const a of all.slice(0, 40)) {
    const down = await apiJson(`/address/downstream/${encodeURIComponent(a.id)}?steps=2`);
    if (down.edges && down.edges.length > 0) { address = a.id; break; }
  }
  check(address && lastTx.length > 0, "an address that paid onward is in the store");
  await page.goto(new URL(`address.html?a=${encodeURIComponent(address)}`, web).href);
  await page.locator("#down-steps-note[data-steps]").waitFor({ state: "attached" });
  const opening = await page.locator("#down-depth").inputValue();
  const sankey = await apiJson(`/address/downstream-sankey/${encodeURIComponent(address)}?steps=${opening}&order=time`);
  await page.locator("#down-sankey-canvas svg path.link").first().waitFor({ state: "attached" });
  const dropped = preparedDrop(sankey);
  const drawn = mergeSmallFlows(prepareSankey(sankey), { keep: 40 }).links.length;
  await page.waitForFunction(([n, m]) => document.querySelector("#down-sankey-shown")?.textContent.startsWith(`Showing ${n} of ${m} flows.`),
    [drawn.toLocaleString("en-US"), (sankey.links.length - dropped).toLocaleString("en-US")]);
  await page.locator("#down-network-canvas[data-drawn] canvas").waitFor();
  const network = await apiJson(`/address/downstream/${encodeURIComponent(address)}?steps=${opening}&order=time`);
  await page.locator("#down-flows tbody tr").first().waitFor();
  check(((await page.locator("#down-flows .pager").textContent()) ?? "").includes(`of ${network.edges.length.toLocaleString("en-US")} flows`),
    "the downstream flow table lists the edges shown");
  await page.locator("#down-network").scrollIntoViewIfNeeded();
  await shot(page, "address-downstream");

  // Changing the downstream steps asks for them and leaves the upstream diagrams alone.
  const upBefore = await page.locator("#sankey-shown").textContent();
  const asked = page.waitForRequest((r) => r.url().includes("/address/downstream-sankey/") && r.url().endsWith("?steps=1&order=time"));
  await page.selectOption("#down-depth", "1");
  await asked;
  const out = (await apiJson(`/address/downstream-sankey/${encodeURIComponent(address)}?steps=1&order=time`)).links;
  await page.waitForFunction((n) => document.querySelectorAll("#down-sankey-canvas svg path.link").length === n,
    out.length - preparedDrop({ nodes: sankey.nodes, links: out }));
  check((await page.locator("#sankey-shown").textContent()) === upBefore, "the upstream diagrams stay as they were");

  // An address among the flows onward opens its own page.
  const two = page.waitForResponse((r) => r.url().includes("/address/downstream/") && r.url().endsWith("?steps=2&order=time"));
  await page.selectOption("#down-depth", "2");
  await two;
  // The address's own flows come first (step 1), those onward after them, a page further on.
  const onward = page.locator(`#down-flows tbody a.address-link:not([title="${address}"])`).first();
  await page.locator("#down-flows tbody tr").first().waitFor();
  for (let pages = 0; pages < 50 && await onward.count() === 0; pages++) await page.locator("#down-flows .pager button", { hasText: "Next" }).click();
  const next = await onward.getAttribute("title");
  await onward.click();
  await page.waitForURL((url) => url.searchParams.get("a") === next);
  await noErrorStates(page);
  check(page.problems.length === 0, page.problems.join("\n"));
});

// The steps the address page opens a direction on, as it chooses them: the most, up to 8, whose
// answer has at most 300 flows, in time order unless `timeOrder` is false.
async function openingSteps(route, address, { timeOrder = true } = {}) {
  return chooseSteps((n) => apiJson(`/address/${route}/${encodeURIComponent(address)}?steps=${n}${timeOrder ? "&order=time" : ""}`));
}

test("the address page opens on the steps that fit a screen, in time order, and switches to all connections", async (browser) => {
  const page = await openPage(browser);
  const treeRequests = [];
  page.on("request", (r) => { if (r.url().includes("/address/")) treeRequests.push(r.url()); });
  // The address of the largest tree: the newest.
  const address = (await apiJson("/lastaddr"))[0].hash;
  const expected = { up: await openingSteps("network", address), down: await openingSteps("downstream", address) };
  await page.goto(new URL(`address.html?a=${encodeURIComponent(address)}`, web).href);
  for (const [key, select, note] of [["up", "#depth", "#up-steps-note"], ["down", "#down-depth", "#down-steps-note"]]) {
    await page.locator(`${note}[data-steps]`).waitFor({ state: "attached" });
    const e = expected[key];
    check(await page.locator(select).inputValue() === String(e.steps), `${key}: opens on ${e.steps} steps, the most of 1 to 8 with at most 300 flows`);
    const text = (await page.locator(note).textContent()) ?? "";
    if (e.over) {
      check(text === `${e.over.steps} steps would show ${e.over.flows.toLocaleString("en-US")} flows; choose more steps to see them.`,
        `${key}: says why: "${text}"`);
    }
    check(e.flows <= 300 || e.steps === 1, `${key}: the chosen answer fits (${e.flows} flows)`);
  }
  await page.locator("#sankey-canvas svg path.link").first().waitFor({ state: "attached" });
  const line = await page.locator("#sankey [data-line]").textContent();
  check(line === `Value that reached this address, earlier flows first, up to ${expected.up.steps} step${expected.up.steps === 1 ? "" : "s"}.`,
    `the line above the diagram says what it shows: "${line}"`);
  check(treeRequests.every((u) => u.includes("order=time")), "every tree was asked for in time order");
  // Asked upward, one step count at a time, and no further than the first that did not fit.
  const probes = treeRequests.filter((u) => u.includes("/address/network/")).map((u) => Number(new URL(u).searchParams.get("steps")));
  check(probes.slice(0, expected.up.over ? expected.up.over.steps : probes.length - 1).every((n, i) => n === i + 1), `asked upward: ${probes}`);
  await shot(page, "address-time-order");

  // The switch asks for every stored flow again, and the page says so.
  treeRequests.length = 0;
  const all = { up: await openingSteps("network", address, { timeOrder: false }) };
  const untimed = page.waitForRequest((r) => r.url().includes("/address/sankey/") && !r.url().includes("order=time"));
  await page.locator("#all-connections").check();
  await untimed;
  await page.waitForFunction((n) => document.querySelector("#depth")?.value === n && document.querySelector("#up-steps-note")?.dataset.steps === n,
    String(all.up.steps));
  await page.waitForFunction(() => document.querySelector("#sankey [data-line]")?.textContent.startsWith("Every stored flow upstream"));
  check(treeRequests.every((u) => !u.includes("order=time")), `all connections asks without order=time: ${treeRequests.join(", ")}`);
  await page.locator("#sankey-canvas svg path.link").first().waitFor({ state: "attached" });
  await noErrorStates(page);
  check(page.problems.length === 0, page.problems.join("\n"));
});

test("a wide tree: smaller flows merged per Sankey column, the network opened on the nodes nearest the address", async (browser) => {
  // An address paid by 600 others in one block: answers made here, for the page alone.
  const self = "mWideAddressOfSixHundredPayers";
  const payers = Array.from({ length: 600 }, (_, i) => `mPayer${String(i).padStart(4, "0")}`);
  const node = (id) => ({ id, label: id, title: id, group: "9", value: 1, shape: "dot", type: "address" });
  const network = { nodes: [node(self), ...payers.map(node)],
    edges: payers.map((p, i) => ({ txid: `${i}`.padStart(64, "a"), from: p, to: self, label: (i + 1) / 1000, arrows: "to", blockheight: 9 })) };
  const sankey = { nodes: network.nodes.map((n, i) => ({ node: i, name: n.id })),
    links: payers.map((_, i) => ({ source: i + 1, target: 0, value: (i + 1) / 1000 })) };
  const page = await openPage(browser);
  await page.route(/\/address\/(network|sankey|downstream|downstream-sankey)\//, (route) => {
    const kind = new URL(route.request().url()).pathname.split("/")[2];
    const body = kind === "network" ? network : kind === "sankey" ? sankey : kind === "downstream" ? { nodes: [node(self)], edges: null }
      : { nodes: [{ node: 0, name: self }], links: null };
    return route.fulfill({ contentType: "text/plain", headers: { "Access-Control-Allow-Origin": "*" }, body: JSON.stringify(body) + "\n" });
  });
  await page.goto(new URL(`address.html?a=${self}`, web).href);
  await page.locator("#up-steps-note[data-steps]").waitFor({ state: "attached" });
  check((await page.locator("#up-steps-note").textContent()) === "One step already shows 600 flows.", "the step note says one step is already more");
  const merged = page.locator("#sankey-canvas g.node[data-merged]");
  await merged.waitFor({ state: "attached" });
  check(await merged.getAttribute("data-merged") === "560", "beyond the 40 largest payers, 560 are merged into one node");
  check((await merged.locator("text").textContent()) === "560 smaller flows", "the merged node is named for what it holds");
  const largest = await page.locator("#sankey-canvas g.node text").allTextContents();
  check(largest.some((t) => t.includes("mPayer0599")) && !largest.some((t) => t.includes("mPayer0000")), "the largest flows keep their nodes");
  const box = await page.locator("#sankey-canvas svg").boundingBox();
  check(box.height <= 900, `the diagram is about one screen tall (${box.height}px)`);
  const mine = await page.locator("#sankey-canvas g.node[data-self] rect").boundingBox();
  const view = await page.locator("#sankey-canvas").boundingBox();
  check(mine && mine.x >= view.x && mine.x + mine.width <= view.x + view.width + 1, "the address's own node is in view without scrolling sideways");
  // Amounts with their unit on hover.
  await page.locator("#sankey-canvas g.node[data-self] rect").hover();
  const tip = (await page.locator(".tooltip").textContent()) ?? "";
  check(/in 180\.30000000 BTC/.test(tip), `the hover text gives the amount with 8 decimals and its unit: "${tip}"`);

  // The network opens on the 500 nodes nearest the address; a button draws the rest.
  await page.locator("#network-canvas[data-drawn] canvas").waitFor();
  check(await page.locator("#network-canvas").getAttribute("data-nodes") === "500", "500 nodes drawn first");
  check((await page.locator("#network-caption").textContent()).startsWith("500 of 601 nodes"), "the caption says how many are left out");
  await page.locator("#network-caption button[data-rest]").click();
  await page.waitForFunction(() => document.querySelector("#network-canvas")?.dataset.nodes === "601");
  await page.locator("#network-canvas[data-drawn] canvas").waitFor();

  // The flow list sorts by amount, largest first, then smallest first.
  const firstAmount = () => page.locator("#flows tbody tr").first().locator("td").nth(2).textContent();
  await page.locator('#flows button.flow-sort[data-sort="amount"]').click();
  check((await firstAmount()) === "0.60000000 BTC", `largest first: ${await firstAmount()}`);
  await page.locator('#flows button.flow-sort[data-sort="amount"]').click();
  check((await firstAmount()) === "0.00100000 BTC", `then smallest first: ${await firstAmount()}`);
  await shot(page, "address-wide");
  check(page.problems.length === 0, page.problems.join("\n"));
});

if (args["budget-api"]) {
  test("a tree the server's edge budget cut says so", async (browser) => {
    const port = new URL(args["budget-api"]).port;
    const page = await openPage(browser, { settingsPort: port });
    const lastAddr = await apiJson("/lastaddr");
    await page.goto(new URL(`address.html?a=${encodeURIComponent(lastAddr[0].hash)}`, web).href);
    await page.selectOption("#depth", "all");
    const notice = page.locator("#up-truncated [data-truncated]");
    await notice.waitFor();
    check((await notice.textContent()).includes("maxTreeEdges"), "the notice names the setting");
    await shot(page, "address-truncated");
    await page.selectOption("#depth", "1");
    await notice.waitFor({ state: "detached" });
    check(page.problems.length === 0, page.problems.join("\n"));
  });
}

test("the address page without an address offers the latest ones; an unknown one says so", async (browser) => {
  const page = await openPage(browser);
  await page.goto(new URL("address.html", web).href);
  await page.locator("#pick-list tbody tr").first().waitFor();
  await shot(page, "address-pick");
  await page.fill("#pick-input", "1NoSuchAddressInTheStore");
  await page.press("#pick-input", "Enter");
  await page.waitForURL(/a=1NoSuchAddressInTheStore/);
  await page.locator('[data-state="unknown"]').waitFor();
  await page.locator('#sankey-canvas [data-state="empty"]').waitFor();
  await page.locator('#network-canvas [data-state="empty"]').waitFor();
  await noErrorStates(page);
  await shot(page, "address-unknown");

  // "undefined" is the one text the API does not take as an address.
  await page.goto(new URL("address.html?a=undefined", web).href);
  await page.locator('#sankey-canvas [data-state="error"]').waitFor();
  check((await page.locator("#sankey-canvas").textContent()).includes("Not a valid address"), "invalid address message");
  check(page.problems.length === 0, page.problems.join("\n"));
});

test("the hour charts draw both analyses in the order of the day", async (browser) => {
  const page = await openPage(browser);
  await page.goto(new URL("activity.html", web).href);
  const hours = Array.from({ length: 24 }, (_, h) => String(h).padStart(2, "0"));
  for (const [id, route] of [["total", "/totalhouranalysis"], ["last24", "/last24hour"]]) {
    const answer = await apiJson(route);
    check(Array.isArray(answer.labels) && answer.labels.length > 0, `${route} has hours to show`);
    const canvas = page.locator(`#${id} canvas`);
    await canvas.waitFor();
    const labels = JSON.parse(await canvas.getAttribute("data-labels"));
    const values = JSON.parse(await canvas.getAttribute("data-values"));
    check(JSON.stringify(labels) === JSON.stringify(hours), `${id}: labels 00..23, got ${labels}`);
    const expected = new Array(24).fill(0);
    answer.labels.forEach((l, i) => { expected[Number(l)] += answer.data[i]; });
    check(JSON.stringify(values) === JSON.stringify(expected), `${id}: counts by hour ${values} != ${expected}`);
    // Chart.js drew bars: the canvas is not blank.
    const inked = await canvas.evaluate((c) => {
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
      return n;
    });
    check(inked > 1000, `${id}: the chart canvas is blank`);
  }
  await noErrorStates(page);
  await shot(page, "activity");
  check(page.problems.length === 0, page.problems.join("\n"));
});

test("the connection view draws the paths between two addresses", async (browser) => {
  // Two addresses a few steps apart in the demo store, found by a search over the whole graph.
  const map = await apiJson("/map");
  const out = new Map();
  for (const e of map.edges) (out.get(e.from) ?? out.set(e.from, []).get(e.from)).push(e.to);
  const addresses = map.nodes.filter((n) => n.type === "address").map((n) => n.id);
  let pair = null;
  for (const a of addresses) {
    const dist = new Map([[a, 0]]);
    const queue = [a];
    for (let q = 0; q < queue.length; q++) {
      const u = queue[q];
      if (dist.get(u) === 4) continue;
      for (const v of out.get(u) ?? []) if (!dist.has(v)) { dist.set(v, dist.get(u) + 1); queue.push(v); }
    }
    // Four steps apart along flows that follow time.
    for (const b of addresses.filter((x) => dist.get(x) === 4)) {
      const timed = await apiJson(`/path/${encodeURIComponent(a)}/${encodeURIComponent(b)}?steps=4&order=time`);
      if (timed.edges) { pair = [a, b]; break; }
    }
    if (pair) break;
  }
  check(pair, "the demo store has two addresses four steps apart in time order");
  const [from, to] = pair;
  const url = (steps) => new URL(`connection.html?from=${encodeURIComponent(from)}&to=${encodeURIComponent(to)}&steps=${steps}`, web).href;
  const answer = await apiJson(`/path/${encodeURIComponent(from)}/${encodeURIComponent(to)}?steps=8&order=time`);
  check(Array.isArray(answer.edges) && answer.edges.length >= 4, "the API finds the paths");

  const page = await openPage(browser);
  await page.goto(url(8));
  await page.locator("#sankey-canvas svg path.link").first().waitFor({ state: "attached" });
  await page.locator("#network-canvas[data-drawn] canvas").waitFor();
  const dropped = Number(await page.locator("[data-dropped]").getAttribute("data-dropped", { timeout: 1000 }).catch(() => 0)) || 0;
  check(Number(await page.locator("#sankey-canvas").getAttribute("data-links")) === answer.edges.length - dropped,
    "every flow is drawn in the Sankey diagram or listed as turning back");
  const pager = (await page.locator("#flows .pager").textContent()) ?? "";
  check(pager.includes(`of ${answer.edges.length.toLocaleString("en-US")} flows`), `flow table counts every edge: "${pager}"`);
  check(await page.locator("#steps").inputValue() === "8", "the step limit shows 8");
  // The two ends say which they are in both diagrams, "from" at the left of the Sankey diagram.
  const ends = await page.locator("#sankey-canvas g.node[data-end]").evaluateAll((nodes) =>
    nodes.map((n) => ({ end: n.dataset.end, text: n.textContent, x: Number(n.querySelector("rect").getAttribute("x")) })));
  const xs = await page.locator("#sankey-canvas g.node rect").evaluateAll((rects) => rects.map((r) => Number(r.getAttribute("x"))));
  const fromEnd = ends.find((e) => e.end === "from");
  check(fromEnd && fromEnd.text.startsWith("from: ") && ends.some((e) => e.end === "to" && e.text.startsWith("to: ")),
    `both ends labelled in the Sankey diagram: ${JSON.stringify(ends)}`);
  check(fromEnd.x === Math.min(...xs), "from is at the left of the Sankey diagram");
  check((await page.locator("#network-canvas").getAttribute("data-ends")).split(",").sort().join(",") === "from,to",
    "both ends labelled in the network");
  check((await page.locator("#sankey [data-line]").textContent()).includes("up to 8 steps"), "a line above the diagram says what it shows");
  await noErrorStates(page);
  await shot(page, "connection");

  // A transaction narrows the flow list to its own flows.
  const txButton = page.locator("#flows tbody button[data-txid]").first();
  const txid = await txButton.getAttribute("data-txid");
  await txButton.click();
  await page.locator("#flows-filter").waitFor();
  const own = answer.edges.filter((e) => e.txid === txid || e.from === txid || e.to === txid).length;
  await page.waitForFunction((n) => document.querySelectorAll("#flows tbody tr").length === n, Math.min(own, 20));
  await page.locator("#flows-filter button").click();
  await page.waitForFunction((n) => document.querySelector("#flows .pager")?.textContent.includes(` of ${n} flows`),
    answer.edges.length.toLocaleString("en-US"));

  // A lower step limit than the distance finds no path.
  await page.selectOption("#steps", "2");
  await page.waitForURL(/steps=2/);
  await page.locator('#summary [data-state="empty"]').waitFor();
  await page.locator('#sankey-canvas [data-state="empty"]').waitFor();
  await page.locator('#network-canvas [data-state="empty"]').waitFor();
  await noErrorStates(page);
  await shot(page, "connection-none");

  // "all connections" asks for every stored flow.
  await page.goto(url(8));
  await page.locator("#sankey-canvas svg path.link").first().waitFor({ state: "attached" });
  const untimed = page.waitForRequest((r) => r.url().includes("/path/") && !r.url().includes("order=time"));
  await page.locator("#all-connections").check();
  await page.waitForURL(/all=1/);
  await untimed;
  await page.locator("#sankey-canvas svg path.link").first().waitFor({ state: "attached" });
  check(await page.locator("#all-connections").isChecked(), "the switch stays on");

  // An address the store does not hold: no hope of a higher step limit.
  await page.goto(new URL(`connection.html?from=1NoSuchAddressInTheStore&to=${encodeURIComponent(to)}&steps=8`, web).href);
  await page.locator('#summary [data-state="empty"]').waitFor();
  await page.locator('#summary [data-state="unknown"]').waitFor();
  check(!(await page.locator("#summary").textContent()).includes("higher step limit"), "no higher step limit is suggested for an unknown address");

  // An address leads to its own page.
  await page.goto(url(8));
  const link = page.locator("#flows tbody a.address-link").first();
  const address = await link.getAttribute("title");
  await link.click();
  await page.waitForURL(/address\.html\?a=/);
  check(new URL(page.url()).searchParams.get("a") === address, "the address page shows the clicked address");

  // The header leads to the form, and the form to the view.
  await page.locator('.site-nav a[href="connection.html"]').click();
  await page.waitForURL(/connection\.html$/);
  check(await page.locator("#details").isHidden(), "without two addresses only the form shows");
  await page.fill("#from-input", from);
  await page.fill("#to-input", to);
  await page.press("#to-input", "Enter");
  await page.waitForURL(/connection\.html\?from=/);
  await page.locator("#sankey-canvas svg path.link").first().waitFor({ state: "attached" });
  check(page.problems.length === 0, page.problems.join("\n"));

  // "undefined" is not taken as an address.
  await page.goto(new URL("connection.html?from=undefined&to=x", web).href);
  await page.locator('#sankey-canvas [data-state="error"]').waitFor();
  check((await page.locator("#sankey-canvas").textContent()).includes("Not a valid address"), "invalid address message");

  if (args["refused-api"]) {
    const refused = await openPage(browser, { settingsPort: new URL(args["refused-api"]).port });
    await refused.goto(url(8));
    await refused.locator('#banner [data-kind="refused"]').waitFor();
    check(await refused.locator('#summary [data-state="error"]').count() === 1, "the summary says the client is refused");
    check(refused.problems.length === 0, refused.problems.join("\n"));
  }
});

test("entities: the address page names its entity, the entity page its members, labels and flows", async (browser) => {
  const page = await openPage(browser);
  const all = await apiJson("/labels");
  const one = all.find((l) => l.label === "entity-one");
  check(one, "the browser tests' entity labels are stored");
  const entity = await apiJson(`/entity/${encodeURIComponent(one.address)}`);
  check(entity && entity.size >= 3, `the labelled member belongs to an entity: ${JSON.stringify(entity)?.slice(0, 200)}`);
  const other = entity.addresses.find((a) => !all.some((l) => l.address === a));

  await page.goto(new URL(`address.html?a=${encodeURIComponent(other)}`, web).href);
  const line = page.locator("#address-entity .entity-link");
  await line.waitFor();
  check((await line.textContent()) === `one of ${entity.size.toLocaleString("en-US")} addresses that spent together`,
    `the address page names its entity: "${await line.textContent()}"`);
  const via = await page.locator("#address-entity .via").allTextContents();
  check(via.some((t) => t.startsWith("entity-one via address")) && via.some((t) => t.startsWith("entity-two via address")),
    `the entity's labels, each via its address: ${via}`);
  await shot(page, "address-entity");

  await line.click();
  await page.waitForURL(/entity\.html\?a=/);
  await page.locator("#entity-size").waitFor();
  check((await page.locator("#entity-size").textContent()) === entity.size.toLocaleString("en-US"), "the entity's size");
  check((await page.locator("#entity-labels").textContent()).includes("entity-two"), "the entity's labels");
  await page.locator("#members tbody tr").first().waitFor();
  const shown = Math.min(50, entity.size);
  check(await page.locator("#members tbody tr").count() === shown, "a page of members");
  // The members show the labels of the others, apart from their own.
  await page.locator(`#members a.address-link[title="${other}"] + .entity-labels .via-entity`).first().waitFor();
  const viaBadges = await page.locator(`#members a.address-link[title="${other}"] + .entity-labels .via-entity`).allTextContents();
  check(viaBadges.includes("entity-one") && viaBadges.includes("entity-two"), `entity labels beside a member: ${viaBadges}`);
  await page.fill("#member-filter", other);
  await page.waitForFunction(() => document.querySelectorAll("#members tbody tr").length === 1);
  const flows = await apiJson(`/entity/${encodeURIComponent(other)}/flows`);
  for (const [id, list] of [["received", flows.received], ["sent", flows.sent]]) {
    if (list.length) {
      await page.locator(`#${id} tbody tr`).first().waitFor();
      check((await page.locator(`#${id} .pager`).textContent()).includes(`of ${list.length.toLocaleString("en-US")} entities`),
        `${id}: one row per entity`);
    } else {
      await page.locator(`#${id} [data-state="empty"]`).waitFor();
    }
  }
  check(await page.locator("#members .exports button").count() === 4, "downloads of the members");
  await noErrorStates(page);
  await shot(page, "entity");
  const firstOther = page.locator("#received a.entity-link, #sent a.entity-link").first();
  if (await firstOther.count()) {
    await firstOther.click();
    await page.waitForURL(/entity\.html\?a=/);
    await page.locator("#entity-size").waitFor();
  }
  check(page.problems.length === 0, page.problems.join("\n"));
});

async function apiText(route) {
  return (await fetch(api + route)).text();
}

// The address the labels are on: the receiver of the newest transaction.
async function labelledAddress() {
  const address = (await apiJson("/lasttx"))[0].to;
  const labels = (await apiJson(`/labels/${encodeURIComponent(address)}`)).map((l) => l.label);
  check(labels.includes("suspect-one"), `the browser tests' labels are stored: ${labels}`);
  return { address, labels };
}

test("labels show beside addresses, on network and Sankey nodes, and are searchable", async (browser) => {
  const page = await openPage(browser);
  const { address, labels } = await labelledAddress();
  const all = await apiJson("/labels");

  await page.goto(new URL("index.html", web).href);
  const receiver = page.locator("#last-tx tbody tr").first().locator("td").nth(2);
  await receiver.locator(".label-badge").first().waitFor();
  check((await receiver.locator(".label-badge").allTextContents()).join(",") === labels.join(","),
    `the newest transaction's receiver shows its labels: ${await receiver.locator(".label-badge").allTextContents()}`);
  // The address list finds an address by its label.
  await page.locator("#addresses tbody tr").first().waitFor();
  await page.fill("#address-filter", "suspect-on");
  await page.waitForFunction(() => document.querySelector("#addresses .pager")?.textContent.includes(" of 1 "));
  check((await page.locator("#addresses tbody tr").first().locator("a.address-link").getAttribute("title")) === address,
    "a label search finds the labelled address");
  await page.locator("#graph-draw").click();
  await page.locator("#graph-canvas[data-drawn]").waitFor({ timeout: 180_000 });
  check(Number(await page.locator("#graph-canvas").getAttribute("data-labelled")) === new Set(all.map((l) => l.address)).size,
    "every labelled address of the graph carries its labels");

  // The header search goes to the one address a label names.
  await page.fill("#site-header input", "SUSPECT-ONE");
  await page.press("#site-header input", "Enter");
  await page.waitForURL(/address\.html\?a=/);
  check(new URL(page.url()).searchParams.get("a") === address, "a label in the header search opens its address");
  await page.locator("#address-labels .label-badge").first().waitFor();
  check(await page.locator("#address-labels .label-badge").count() === labels.length, "the summary lists every label");
  check((await page.locator("#address-labels").textContent()).includes("e2e"), "the summary shows each label's source");

  const mine = page.locator(`#sankey-canvas svg text.labelled[data-address="${address}"]`);
  await mine.waitFor({ state: "attached" });
  check((await mine.textContent()).startsWith(labels.join(", ")), `the Sankey node shows the labels: "${await mine.textContent()}"`);
  const payers = all.filter((l) => l.label.startsWith("payer ")).length;
  check(await page.locator("#sankey-canvas svg text.labelled").count() >= 1 + Math.min(payers, 1),
    "the addresses that paid it are labelled in the diagram too");
  await page.locator("#network-canvas[data-drawn]").waitFor();
  check(Number(await page.locator("#network-canvas").getAttribute("data-labelled")) >= 1, "labels on the network's nodes");
  await shot(page, "address-labels");
  check(page.problems.length === 0, page.problems.join("\n"));
});

test("every txid and block height leads to its page; the header search finds both", async (browser) => {
  const page = await openPage(browser);
  await page.goto(new URL("index.html", web).href);
  const newest = (await apiJson("/lasttx"))[0];
  await page.locator("#last-tx tbody tr").first().locator("a.tx-link").click();
  await page.waitForURL(/tx\.html\?id=/);
  check(new URL(page.url()).searchParams.get("id") === newest.txid, "the txid link opens its transaction");
  const detail = await apiJson(`/tx/${newest.txid}`);
  await page.locator("#tx-id").waitFor();
  check((await page.locator("#tx-id").textContent()) === newest.txid, "the page names the transaction");
  await page.locator("#records tbody tr").first().waitFor();
  // Inputs and outputs as the raw bytes tell them: every output once, its value once, all its addresses.
  check(await page.locator("#dec-inputs tbody tr").count() === detail.decoded.inputs.length, "one row per input");
  check(await page.locator("#dec-outputs tbody tr").count() === detail.decoded.outputs.length, "one row per output");
  for (const [i, o] of detail.decoded.outputs.entries()) {
    const row = page.locator("#dec-outputs tbody tr").nth(i);
    check((await row.locator("a.address-link").count()) === o.addresses.length, `output ${i} lists its ${o.addresses.length} addresses`);
    check((await row.locator(".script-type").textContent()) === o.type, `output ${i} is ${o.type}`);
  }
  const fee = await page.locator("#tx-fee").textContent();
  check(detail.decoded.fee === null ? fee.startsWith("not known") : fee.includes("per vbyte"), `the fee line: ${fee}`);
  check(await page.locator("#inputs tbody tr").count() === (detail.in ?? []).length, "one row per edge into it");
  check(await page.locator("#outputs tbody tr").count() === (detail.out ?? []).length, "one row per edge out of it");
  check(await page.locator("#records tbody tr").count() === detail.tx.length, "one row per stored record");
  await noErrorStates(page);
  await shot(page, "tx");

  await page.locator("#tx-block a.block-link").click();
  await page.waitForURL(/block\.html\?b=/);
  const block = await apiJson(`/block/${newest.blockheight}`);
  await page.locator("#block-hash").waitFor();
  check((await page.locator("#block-hash").textContent()) === block.hash, "the block page shows the block of that height");
  check(await page.locator(`#transactions a.tx-link[title="${newest.txid}"]`).count() === 1, "the block lists the transaction");
  await page.waitForFunction(() => document.querySelectorAll("#transactions [data-pending]").length === 0);
  check(await page.locator("#transactions tbody tr").first().locator(".amount").count() >= 1, "the block's transactions show their values");
  check(await page.locator("#coinbase-note").isVisible(), "the block page says where its coinbase is");
  await noErrorStates(page);
  await shot(page, "block");

  // The header search: a height, a block hash, a txid, a 64-hex text the store does not know.
  const searches = [
    [String(block.height - 1), /block\.html\?b=/, "#block-height", (block.height - 1).toLocaleString("en-US")],
    [block.hash.toUpperCase(), /block\.html\?b=/, "#block-hash", block.hash],
    [newest.txid, /tx\.html\?id=/, "#tx-id", newest.txid],
  ];
  for (const [text, url, selector, shown] of searches) {
    await page.fill("#site-header input", text);
    await page.press("#site-header input", "Enter");
    await page.waitForURL((u) => url.test(u.href) && u.href.endsWith(`=${encodeURIComponent(text)}`));
    await page.locator(selector).waitFor();
    check((await page.locator(selector).textContent()) === shown, `search "${text}" shows ${shown}`);
  }
  await page.fill("#site-header input", "f".repeat(64));
  await page.press("#site-header input", "Enter");
  await page.waitForURL(/tx\.html\?id=f/);
  await page.locator('#summary [data-state="unknown"]').waitFor();
  await page.goto(new URL("block.html?b=99999999", web).href);
  await page.locator('#summary [data-state="unknown"]').waitFor();
  const tip = (await apiJson("/stats")).storedHeight;
  check((await page.locator("#summary").textContent()).includes(`The store ends at height ${tip.toLocaleString("en-US")}`),
    "a height beyond the tip names where the store ends");
  check(page.problems.length === 0, page.problems.join("\n"));
});

// Opens `view` in a page of its own (the browser holds back a page's downloads
// after the first few), clicks each download button of `card` and checks the
// files against `answerText`, the API's answer.
async function downloads(browser, view, card, answerText) {
  const page = await openPage(browser);
  await page.goto(new URL(view, web).href);
  // The overview draws its graph when asked to.
  if (card === "#graph") await page.locator("#graph-draw").click();
  const bar = page.locator(`${card} .exports`);
  await bar.waitFor();
  const name = await bar.getAttribute("data-export");
  const files = {};
  for (const format of ["edges-csv", "nodes-csv", "json", "graphml"]) {
    const [download] = await Promise.all([page.waitForEvent("download"), bar.locator(`[data-format="${format}"]`).click()]);
    const file = path.join(artifacts, "downloads", download.suggestedFilename());
    await download.saveAs(file);
    files[format] = { name: download.suggestedFilename(), text: readFileSync(file, "utf8") };
  }
  const stem = `chainflow-${name.replace(/[^\w.-]+/g, "_")}`;
  check(files["edges-csv"].name === `${stem}-edges.csv` && files.graphml.name === `${stem}.graphml`, `file names of ${card}`);
  check(files.json.text === answerText, `${card}: the JSON download is the API's answer as sent`);
  const edges = files["edges-csv"].text.split("\r\n");
  const nodes = files["nodes-csv"].text.split("\r\n");
  check(edges[0] === "from,to,txid,amount,blockheight" && nodes[0] === "id,type,group,labels", `${card}: CSV headers`);
  check(files.graphml.text.startsWith('<?xml version="1.0" encoding="UTF-8"?>\n<graphml '), `${card}: GraphML`);
  if (card === "#flows") await shot(page, "tx-downloads");
  check(page.problems.length === 0, page.problems.join("\n"));
  await page.context().close();
  return { answer: JSON.parse(answerText), edgeRows: edges.length - 2, nodeRows: nodes.length - 2, edges, nodes };
}

test("every graph and listing view downloads as CSV, JSON and GraphML", async (browser) => {
  mkdirSync(path.join(artifacts, "downloads"), { recursive: true });
  const { address } = await labelledAddress();
  const map = await downloads(browser, "index.html", "#graph", await apiText("/map"));
  check(map.edgeRows === map.answer.edges.length, "the graph's edges CSV has a row per edge");
  const txs = await downloads(browser, "index.html", "#last-tx", await apiText("/lasttx"));
  check(txs.edgeRows === txs.answer.length, "a row per latest transaction");
  const known = await downloads(browser, "index.html", "#addresses", await apiText("/alladdresses"));
  check(known.nodeRows === known.answer.length && known.edgeRows === 0, "a row per known address");
  await downloads(browser, "index.html", "#last-addr", await apiText("/lastaddr"));

  // The address page asks for the steps it shows: those it opens on, in time order.
  const at = `address.html?a=${encodeURIComponent(address)}`;
  const opening = (await openingSteps("network", address)).steps;
  const network = await downloads(browser, at, "#network", await apiText(`/address/network/${encodeURIComponent(address)}?steps=${opening}&order=time`));
  check(network.edgeRows === network.answer.edges.length, "the network's edges CSV has a row per edge");
  const sankey = await downloads(browser, at, "#sankey", await apiText(`/address/sankey/${encodeURIComponent(address)}?steps=${opening}&order=time`));
  check(sankey.edgeRows === sankey.answer.links.length, "the Sankey's edges CSV has a row per link");
  // Each Sankey link carries the txid and height of its edge in the tree.
  check(sankey.edges.slice(1, -1).every((row) => /,[0-9a-f]{64},[^,]*,\d+$/.test(row)), "Sankey rows with txid and height");
  check(network.nodes.slice(1, -1).some((row) => row.endsWith(",exchange, suspect-one") || row.includes('"exchange, suspect-one"')),
    "the nodes CSV carries the labels");

  const txid = (await apiJson("/lasttx"))[0].txid;
  const tx = await downloads(browser, `tx.html?id=${txid}`, "#flows", await apiText(`/tx/${txid}`));
  check(tx.edgeRows === (tx.answer.in ?? []).length + (tx.answer.out ?? []).length, "the transaction's edges");
  const height = (await apiJson("/lasttx"))[0].blockheight;
  const block = await downloads(browser, `block.html?b=${height}`, "#transactions", await apiText(`/block/${height}`));
  check(block.nodeRows === new Set(block.answer.txid).size, "a row per transaction of the block");
});

test("search as you type: hits after four characters, arrow keys and Enter, and did you mean", async (browser) => {
  const page = await openPage(browser);
  await page.goto(new URL("index.html", web).href);
  const txid = (await apiJson("/lasttx"))[0].txid;
  const prefix = txid.slice(0, 6).toUpperCase();
  const answer = await apiJson(`/search/${prefix}`);
  check(answer.transactions.includes(txid), "the API finds the transaction by its prefix in upper case");
  await page.fill("#site-header input", "zzz");
  await page.waitForTimeout(400);
  check(await page.locator("#site-suggestions").isHidden(), "three characters ask nothing");
  await page.fill("#site-header input", prefix);
  await page.locator("#site-suggestions [role=option]").first().waitFor();
  const hits = answer.addresses.length + answer.labels.length + answer.transactions.length + answer.blocks.length;
  check(await page.locator("#site-suggestions [role=option]").count() === hits, "one entry per hit");
  await shot(page, "search-suggestions");
  const at = answer.addresses.length + answer.labels.length + answer.transactions.indexOf(txid);
  for (let i = 0; i <= at; i++) await page.press("#site-header input", "ArrowDown");
  check(await page.locator("#site-suggestions [role=option].active").getAttribute("title") === txid, "the arrow keys reach the hit");
  await page.press("#site-header input", "Enter");
  await page.waitForURL(/tx\.html\?id=/);
  check(new URL(page.url()).searchParams.get("id") === txid, "Enter opens the chosen hit");

  // A text that names nothing exactly, though things start with it: did you mean.
  const address = (await apiJson("/lastaddr"))[0].hash;
  await page.fill("#site-header input", address.slice(0, 6));
  await page.locator("#site-suggestions [role=option]").first().waitFor();
  await page.press("#site-header input", "Enter");
  await page.locator("#site-suggestions .suggestion-heading").waitFor();
  check((await page.locator("#site-suggestions .suggestion-heading").textContent()).includes("Did you mean"), "did you mean");
  check(new URL(page.url()).pathname.endsWith("tx.html"), "a miss stays on the page");
  // Digits find the block of that height, commas ignored.
  await page.fill("#site-header input", "1,0");
  await page.locator('#site-suggestions [data-kind="block"]').waitFor();
  check((await page.locator('#site-suggestions [data-kind="block"] .text').textContent()) === "10", "a height with a comma");
  check(page.problems.length === 0, page.problems.join("\n"));
});

test("the labels page lists every label, filtered by text and by source", async (browser) => {
  const page = await openPage(browser);
  await page.goto(new URL("labels.html", web).href);
  const labels = await apiJson("/labels");
  check(labels.length > 0, "labels are stored");
  await page.locator("#labels tbody tr").first().waitFor();
  check(((await page.locator("#labels .pager").textContent()) ?? "").includes(`of ${labels.length} labels`), "every label");
  await page.fill("#label-filter", "SUSPECT");
  await page.waitForFunction((n) => document.querySelectorAll("#labels tbody tr").length === n,
    labels.filter((l) => l.label.toLowerCase().includes("suspect") || l.address.toLowerCase().includes("suspect")).length);
  await page.fill("#label-filter", "");
  await page.selectOption("#source-filter", "e2e");
  await page.waitForFunction((n) => document.querySelectorAll("#labels tbody tr").length === n, labels.filter((l) => l.source === "e2e").length);
  await shot(page, "labels");
  await page.locator("#labels tbody tr a.address-link").first().click();
  await page.waitForURL(/address\.html\?a=/);
  check(page.problems.length === 0, page.problems.join("\n"));
});

test("no page scrolls sideways at 390 px, and no view without data offers downloads", async (browser) => {
  const page = await openPage(browser, { width: 390, height: 844 });
  const txid = (await apiJson("/lasttx"))[0].txid;
  const address = (await apiJson("/lastaddr"))[0].hash;
  const views = [["index.html", "#last-tx tbody tr"], [`tx.html?id=${txid}`, "#dec-outputs tbody tr"],
    [`block.html?b=${(await apiJson("/stats")).storedHeight}`, "#transactions tbody tr"],
    [`address.html?a=${encodeURIComponent(address)}`, "#sankey-canvas svg"], ["activity.html", "canvas"],
    ["labels.html", "#labels tbody tr"], [`connection.html?from=${encodeURIComponent(address)}&to=${encodeURIComponent(address)}`, "main"]];
  for (const [view, ready] of views) {
    await page.goto(new URL(view, web).href);
    await page.locator(ready).first().waitFor();
    await page.waitForTimeout(300);
    const [scroll, inner] = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    check(scroll <= inner, `${view} is ${scroll} px wide at ${inner} px`);
    await shot(page, `narrow-${view.replace(/\W.*/, "")}`);
  }
  // Amounts never break inside: each sits on one line.
  await page.goto(new URL(`tx.html?id=${txid}`, web).href);
  await page.locator("#dec-outputs .amount").first().waitFor();
  const heights = await page.locator("#dec-outputs .amount").evaluateAll((spans) => spans.map((s) => s.getClientRects().length));
  check(heights.every((n) => n === 1), "every amount on one line");
  await page.goto(new URL(`tx.html?id=${"e".repeat(64)}`, web).href);
  await page.locator('#summary [data-state="unknown"]').waitFor();
  check(await page.locator(".exports").count() === 0, "an unknown transaction offers no downloads");
  check(page.problems.length === 0, page.problems.join("\n"));
});

if (args["refused-api"]) {
  test("a refused client gets a clear message on every view", async (browser) => {
    const port = new URL(args["refused-api"]).port;
    const page = await openPage(browser, { settingsPort: port });
    for (const view of ["index.html", "address.html?a=x", "activity.html"]) {
      await page.goto(new URL(view, web).href);
      await page.locator('#banner [data-kind="refused"]').waitFor();
      check((await page.locator("#banner").textContent()).includes("allowedIPs"), "the banner says how to let the client in");
      await shot(page, `refused-${view.replace(/\W.*/, "")}`);
    }
    check(page.problems.length === 0, page.problems.join("\n"));
  });
}

if (args["dead-api"]) {
  test("an API that cannot be reached gets a clear message", async (browser) => {
    const port = new URL(args["dead-api"]).port;
    const page = await openPage(browser, { settingsPort: port });
    await page.goto(new URL("index.html", web).href);
    await page.locator('#banner [data-kind="unreachable"]').waitFor();
    check((await page.locator("#banner").textContent()).includes(`:${port}`), "the banner names the API's address");
    check(await page.locator('[data-state="error"]').count() >= 4, "every card says the API cannot be reached");
    await shot(page, "unreachable");
    // The refused connections are the only console errors.
    const other = page.problems.filter((p) => !p.includes("ERR_CONNECTION_REFUSED"));
    check(other.length === 0, other.join("\n"));
  });
}

const browser = await chromium.launch({ executablePath: args.chromium ?? "/usr/bin/chromium", headless: true });
try {
  for (const c of cases.filter((c) => !process.env.ONLY || c.name.includes(process.env.ONLY))) {
    const start = Date.now();
    try {
      await c.fn(browser);
      results.push(true);
      console.log(`ok     ${c.name} (${Date.now() - start} ms)`);
    } catch (err) {
      results.push(false);
      console.log(`FAILED ${c.name}\n       ${String(err && err.stack ? err.stack : err).split("\n").join("\n       ")}`);
    }
  }
} finally {
  await browser.close();
}
const passed = results.filter(Boolean).length;
console.log(`screenshots in ${artifacts}`);
console.log(`${passed} passed, ${results.length - passed} failed`);
process.exit(passed === results.length && results.length > 0 ? 0 : 1);
