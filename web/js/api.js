// The chainflow REST API as the pages see it. The API lives on the page's own
// host, on the port that settings.js names (written by `make run` from
// config.json's "serverPort"). It answers every request with status 200 and a
// text/plain body: JSON text and a line end, or one fixed line.

export const REFUSED_LINE = "ip not allowed to post images";
export const INVALID_ADDRESS_LINE = "not valid address";

// Why a request gave no data. `kind` is one of: "no-settings", "unreachable",
// "refused", "invalid-address", "bad-answer".
export class ApiError extends Error {
  constructor(kind, message, url) {
    super(message);
    this.name = "ApiError";
    this.kind = kind;
    this.url = url;
  }
}

// The API's base URL, or null when settings.js did not load.
export function apiBase(loc = globalThis.location, settings = globalThis.chainflowSettings) {
  const port = settings && String(settings.apiPort ?? "").trim();
  if (!port) return null;
  // hostname keeps the brackets of an IPv6 literal, so it fits a URL as it is.
  return `${loc.protocol}//${loc.hostname}:${port}`;
}

// The JSON text each parsed answer (an object or array) came as, for downloads
// of the answer exactly as sent.
const sentTexts = new WeakMap();

// The JSON text `answer` came as from the API, or null for data it did not send.
export const sentText = (answer) => sentTexts.get(answer) ?? null;

// Turns one body of the API into data, or throws an ApiError.
export function parseAnswer(text, url) {
  const line = text.trim();
  if (line === REFUSED_LINE) {
    throw new ApiError("refused", "The API refuses this client: its IP is blocked or not allowed by config.json.", url);
  }
  if (line === INVALID_ADDRESS_LINE) {
    throw new ApiError("invalid-address", "The API does not take this as an address.", url);
  }
  try {
    const value = JSON.parse(line);
    if (value !== null && typeof value === "object") sentTexts.set(value, line);
    return value;
  } catch {
    throw new ApiError("bad-answer", `The API answered something that is not JSON: "${line.slice(0, 80)}"`, url);
  }
}

// GET `path` from the API; resolves to the parsed JSON, rejects with an ApiError.
export async function getJson(path, options) {
  return (await getAnswer(path, options)).data;
}

// The same, with the answer's headers: { data, headers }.
export async function getAnswer(path, { signal } = {}) {
  const base = apiBase();
  if (!base) {
    throw new ApiError("no-settings",
      "settings.js is missing or names no API port; `make run` writes it from config.json's \"serverPort\".", null);
  }
  const url = base + path;
  let response;
  try {
    response = await fetch(url, { signal, cache: "no-store" });
  } catch (err) {
    if (err && err.name === "AbortError") throw err;
    throw new ApiError("unreachable", `The chainflow API cannot be reached at ${base}. Is chainflow running?`, url);
  }
  if (!response.ok) {
    throw new ApiError("bad-answer", `The API answered ${response.status} ${response.statusText} for ${path}.`, url);
  }
  return { data: parseAnswer(await response.text(), url), headers: response.headers };
}

// A tree answer of the address routes: { data, truncatedAt }, where
// truncatedAt is the server's edge budget (maxTreeEdges) when it cut the
// tree short, else null. `steps` null asks for the whole tree; `timeOrder`
// asks for the flows that follow time only (order=time).
export async function getTree(kind, address, steps, { timeOrder = false, ...options } = {}) {
  const query = [steps ? `steps=${steps}` : "", timeOrder ? "order=time" : ""].filter(Boolean).join("&");
  const { data, headers } = await getAnswer(addressPath(kind, address) + (query ? `?${query}` : ""), options);
  const cut = headers.get("X-Tree-Truncated");
  return { data, truncatedAt: cut ? Number(cut) : null };
}

// Path of an address's route, with the address percent-encoded.
export const addressPath = (kind, address) => `/address/${kind}/${encodeURIComponent(address)}`;

export const api = {
  lastTx: (o) => getJson("/lasttx", o),
  lastAddr: (o) => getJson("/lastaddr", o),
  allAddresses: (o) => getJson("/alladdresses", o),
  map: (o) => getJson("/map", o),
  addressNetwork: (a, o) => getJson(addressPath("network", a), o),
  addressSankey: (a, o) => getJson(addressPath("sankey", a), o),
  totalHours: (o) => getJson("/totalhouranalysis", o),
  last24Hours: (o) => getJson("/last24hour", o),
  labels: (o) => getJson("/labels", o),
  addressLabels: (a, o) => getJson(`/labels/${encodeURIComponent(a)}`, o),
  tx: (txid, o) => getJson(`/tx/${encodeURIComponent(txid)}`, o),
  block: (hashOrHeight, o) => getJson(`/block/${encodeURIComponent(hashOrHeight)}`, o),
  blocks: (before, o) => getJson(before === undefined || before === null ? "/blocks" : `/blocks?before=${before}`, o),
  stats: (o) => getJson("/stats", o),
  search: (prefix, o) => getJson(`/search/${encodeURIComponent(prefix)}`, o),
  entity: (a, page = 0, o) => getJson(`/entity/${encodeURIComponent(a)}${page ? `?page=${page}` : ""}`, o),
  entityFlows: (a, o) => getJson(`/entity/${encodeURIComponent(a)}/flows`, o),
};
