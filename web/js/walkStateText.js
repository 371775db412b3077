// The text of the service's state line, from an answer of GET /status:
// "walking: block N of M · R tx/s · about T left", "synced · block N · 3 min
// ago" or "behind the node by K blocks". No page furniture here, so that the
// tests run it without a browser.

const formatCount = (value) => Number(value).toLocaleString("en-US");

// Not walking and this many blocks or more under the node's tip: behind. A
// following service rests a few blocks under the tip (its confirmations).
export const BEHIND_BLOCKS = 6;

// "3 min ago", "2 h ago", "just now", from two times in milliseconds.
export function agoText(then, now) {
  const s = Math.max(0, Math.round((now - then) / 1000));
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86400 * 2) return `${Math.round(s / 3600)} h ago`;
  return `${Math.round(s / 86400)} days ago`;
}

// "about 2 h left" and the like, from seconds.
export function leftText(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return null;
  if (seconds < 90) return "about a minute left";
  if (seconds < 5400) return `about ${Math.round(seconds / 60)} min left`;
  if (seconds < 86400 * 2) return `about ${Math.round(seconds / 3600)} h left`;
  return `about ${Math.round(seconds / 86400)} days left`;
}

// The state line of `status` (an answer of /status); `blocksPerSecond` is the
// stored height's growth between two answers, when known.
export function stateText(status, { now = Date.now(), blocksPerSecond = null } = {}) {
  const stored = status.storedHeight;
  const node = status.nodeHeight;
  if (status.walking && node !== null) {
    const parts = [`walking: block ${formatCount(stored ?? 0)} of ${formatCount(node)}`,
      `${formatCount(Math.round(status.transactionsPerSecond))} tx/s`];
    const left = blocksPerSecond > 0 ? leftText((node - (stored ?? 0)) / blocksPerSecond) : null;
    if (left) parts.push(left);
    return parts.join(" · ");
  }
  if (node !== null && stored !== null && node - stored >= BEHIND_BLOCKS) {
    return `behind the node by ${formatCount(node - stored)} blocks`;
  }
  if (stored === null) return status.walking ? "walking: no block stored yet" : "no blocks stored";
  const when = status.lastBlockTime ? ` · ${agoText(Date.parse(status.lastBlockTime), now)}` : "";
  return `synced · block ${formatCount(stored)}${when}`;
}
