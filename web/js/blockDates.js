// The dates of block heights, asked of the API in batches (GET /blocktimes)
// and kept for the page's life, so a height shows its block's date beside it.

import { getJson } from "./api.js";

// Heights per request: the list rides in the query, well below any request-head limit.
const PER_REQUEST = 400;
const times = new Map(); // height -> seconds since 1970, or null for a height no block was stored for

// Asks for the times of the `heights` not asked for before; resolves when they are known.
// A failed request leaves those heights without a date.
export async function loadBlockDates(heights) {
  const wanted = [...new Set(heights.map(Number))].filter((h) => Number.isSafeInteger(h) && h >= 0 && !times.has(h));
  for (let i = 0; i < wanted.length; i += PER_REQUEST) {
    const part = wanted.slice(i, i + PER_REQUEST);
    let answer = [];
    try {
      answer = await getJson(`/blocktimes?heights=${part.join(",")}`);
    } catch {
      answer = [];
    }
    for (const h of part) times.set(h, null);
    for (const b of Array.isArray(answer) ? answer : []) if (b && Number.isFinite(b.time)) times.set(Number(b.height), b.time);
  }
}

// Seconds since 1970 of the block at `height`, or null when unknown.
export const blockTime = (height) => times.get(Number(height)) ?? null;

// "Dec 20, 2026, 14:05" in the browser's zone, or "" when the date is unknown.
export function blockDate(height) {
  const t = blockTime(height);
  if (t === null) return "";
  return new Date(t * 1000).toLocaleString("en-US", { year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", hour12: false });
}
