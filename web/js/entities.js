// Entities (addresses that spent together, grouped by chainflow-entities):
// the line of an address page that names its entity, and the labels of an
// entity shown beside each of its members wherever addresses appear.
//
// After GET /labels the page asks for the entity of each labelled address
// (GET /entity/{address}, the first MOST_LABELLED of them, a few at a time,
// one request per entity) and hands the labels of the members to labels.js,
// which shows them set apart from the address's own. Members beyond the
// first MEMBER_PAGES thousand of an entity show its labels on their own page.

import { api } from "./api.js";
import { addEntityLabels, entityLabelBadges, labelsReady, refreshLabels } from "./labels.js";
import { addressLink, el, entityUrl, formatCount } from "./ui.js";

const MOST_LABELLED = 200;
const AT_ONCE = 6;
const MEMBER_PAGES = 10;

// For each member of `entity` (an /entity answer and its later member pages),
// the labels of the other members.
function spread(entity, members) {
  for (const member of members) {
    const via = (entity.labels ?? []).filter((l) => l.address !== member)
      .map((l) => ({ label: String(l.label), source: String(l.source ?? ""), via: l.address }));
    if (via.length) addEntityLabels(member, via);
  }
}

let loading = null;

// Resolves once the entity labels of the labelled addresses are known.
export function entityLabelsReady() {
  if (!loading) {
    loading = labelsReady().then(async (byAddress) => {
      const queue = [...byAddress.keys()].slice(0, MOST_LABELLED);
      const covered = new Set();
      const worker = async () => {
        while (queue.length) {
          const address = queue.shift();
          if (covered.has(address)) continue;
          let entity;
          try {
            entity = await api.entity(address);
          } catch {
            continue;
          }
          if (!entity || entity.size < 2 || covered.has(entity.entity)) continue;
          covered.add(entity.entity);
          let members = entity.addresses ?? [];
          for (let page = 1; page < MEMBER_PAGES && members.length < entity.size && members.length === page * 1000; page++) {
            const more = await api.entity(address, page).catch(() => null);
            members = members.concat(more?.addresses ?? []);
          }
          for (const m of members) covered.add(m);
          spread(entity, members);
        }
      };
      await Promise.all(Array.from({ length: AT_ONCE }, worker));
    }).catch((err) => console.warn("entity labels not loaded:", err && err.message ? err.message : err));
  }
  return loading;
}

// Loads the entity labels and shows them beside the address links of the page.
export function watchEntityLabels() {
  entityLabelsReady().then(refreshLabels);
}

// "one of 1,274 addresses that spent together", with the entity's labels
// marked by the member that carries them, and a link to the entity page.
export function entitySentence(entity, address) {
  if (!entity) return el("span", { class: "hint" }, "Not in the store.");
  if (entity.size < 2) return el("span", { class: "hint" }, "Has not spent together with any other address.");
  const others = (entity.labels ?? []).filter((l) => l.address !== address);
  return el("span", { class: "entity-sentence" },
    el("a", { href: entityUrl(address), class: "entity-link" },
      `one of ${formatCount(entity.size)} addresses that spent together`),
    others.length ? el("span", { class: "via-list" }, " · ", others.map((l) => el("span", { class: "via" },
      entityLabelBadges([{ label: l.label, source: l.source, via: l.address }]), " via address ",
      addressLink(l.address)))) : null);
}

// Fills `box` with the entity line of `address` (GET /entity/{address}).
export async function showEntityLine(box, address) {
  try {
    box.replaceChildren(entitySentence(await api.entity(address), address));
  } catch {
    box.replaceChildren();
  }
}
