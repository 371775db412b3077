// Takes the README's pictures of the views from a running chainflow (for
// instance `make run`), one screen each:
//
//   node tests/e2e/screenshots.mjs --web http://localhost:8080/ [--out docs] [--address A]
//                                  [--chromium /usr/bin/chromium]
//
// The address page shows --address, or else the one that the newest
// transaction paid, reached by a click as a person would. The transaction and
// block pages show the newest transaction and its block, reached by clicks;
// the overview's graph is drawn by its button, as a person would.

import path from "node:path";
import { mkdirSync } from "node:fs";
import { chromium } from "playwright-core";

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, a, i, all) => {
  if (a.startsWith("--")) pairs.push([a.slice(2), all[i + 1]]);
  return pairs;
}, []));
const web = new URL(args.web ?? "http://localhost:8080/").href;
const out = path.resolve(args.out ?? "docs");
mkdirSync(out, { recursive: true });

const browser = await chromium.launch({ executablePath: args.chromium ?? "/usr/bin/chromium", headless: true });
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
page.setDefaultTimeout(180_000);
const save = (name) => page.screenshot({ path: path.join(out, `${name}.png`) });

await page.goto(new URL("index.html", web).href);
await page.locator("#last-blocks tbody tr").first().waitFor();
await save("overview");
await page.locator("#graph-draw").click();
await page.locator("#graph-canvas[data-settled]").waitFor();
await page.locator("#graph").scrollIntoViewIfNeeded();
await page.evaluate(() => window.scrollBy(0, 120));
await save("graph");

if (args.address) {
  await page.goto(new URL(`address.html?a=${encodeURIComponent(args.address)}`, web).href);
} else {
  await page.locator("#last-tx tbody tr").first().locator("a.address-link").last().click();
}
await page.locator("#sankey-canvas svg path.link").first().waitFor({ state: "attached" });
await page.locator("#network-canvas[data-drawn]").waitFor();
await page.evaluate(() => window.scrollTo(0, document.getElementById("sankey").offsetTop - 76));
await save("address");
await page.evaluate(() => window.scrollTo(0, 0));
await save("address-labels-downloads");

await page.goto(new URL("index.html", web).href);
await page.locator("#last-tx tbody tr").first().locator("a.tx-link").click();
await page.locator("#records tbody tr").first().waitFor();
await save("tx");
await page.locator("#tx-block a.block-link").click();
await page.locator("#transactions tbody tr").first().waitFor();
await save("block");

await page.goto(new URL("labels.html", web).href);
await page.locator("#labels tbody tr, #labels [data-state]").first().waitFor();
await save("labels");

await page.goto(new URL("activity.html", web).href);
await page.locator("#last24 canvas").waitFor();
await page.waitForTimeout(600); // the bars grow in
await save("activity");
await browser.close();
console.log(`pictures in ${out}`);
