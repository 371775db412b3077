// The service's state in the header of every page, from GET /status, asked
// again every 15 s (its text: walkStateText.js). Views that show stored
// listings hear of each change of the stored height.

import { getJson } from "./api.js";
import { el } from "./ui.js";
import { stateText } from "./walkStateText.js";

export const POLL_MS = 15000;

const listeners = [];
let last = null;  // { height, at } of the answer before

// Calls `onChange(height)` whenever the stored height changes after the first answer.
export function onStoredHeightChange(onChange) {
  listeners.push(onChange);
}

async function poll(line) {
  try {
    const status = await getJson("/status");
    const at = Date.now();
    let blocksPerSecond = null;
    if (last && status.storedHeight !== null && last.height !== null && at > last.at) {
      blocksPerSecond = (status.storedHeight - last.height) / ((at - last.at) / 1000);
    }
    line.textContent = stateText(status, { now: at, blocksPerSecond });
    line.dataset.state = status.walking ? "walking" : "idle";
    line.hidden = false;
    const changed = last && last.height !== status.storedHeight;
    last = { height: status.storedHeight, at };
    if (changed) for (const f of listeners) f(status.storedHeight);
  } catch {
    line.hidden = true;  // an API that does not answer shows in the views themselves
  }
}

// Adds the state line to `bar` (the header's bar) and keeps it up to date.
export function mountWalkState(bar) {
  const line = el("span", { class: "walk-state", role: "status", "aria-live": "polite", hidden: true });
  bar.append(line);
  poll(line);
  setInterval(() => poll(line), POLL_MS);
  return line;
}
