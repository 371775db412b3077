// Hour-of-day answers ({labels, data}) in the order of the day. The API sorts
// its hour labels as text ("0", "1", "10", ... for the last 24 hours), and lists
// only hours that have a count; a chart wants all 24 hours, 00 to 23.

export const HOURS = Array.from({ length: 24 }, (_, h) => String(h).padStart(2, "0"));

// Returns {labels: "00".."23", data: 24 counts, total, present, ignored}:
// `present` is false when the answer held no hour at all (null lists),
// `ignored` counts labels that name no hour of the day.
export function dayOrder(answer) {
  const labels = Array.isArray(answer?.labels) ? answer.labels : [];
  const counts = Array.isArray(answer?.data) ? answer.data : [];
  const data = new Array(24).fill(0);
  let ignored = 0;
  let present = false;
  labels.forEach((label, i) => {
    const text = String(label).trim();
    const hour = /^\d{1,2}$/.test(text) ? Number(text) : NaN;
    const count = Number(counts[i]);
    if (!(hour >= 0 && hour <= 23) || !Number.isFinite(count)) {
      ignored++;
      return;
    }
    data[hour] += count;
    present = true;
  });
  const total = data.reduce((a, b) => a + b, 0);
  return { labels: HOURS.slice(), data, total, present, ignored };
}

// The hour with the highest count ("00".."23"), or null when all are 0.
export function busiestHour({ data }) {
  let best = -1;
  data.forEach((count, hour) => { if (count > 0 && (best < 0 || count > data[best])) best = hour; });
  return best < 0 ? null : HOURS[best];
}
