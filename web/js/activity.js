// Hour-of-day activity as bar charts: all-time counters and the last 24 hours,
// both in the order of the day.

import { api } from "./api.js";
import { el, mountHeader, showState, showError, formatCount } from "./ui.js";
import { dayOrder, busiestHour } from "./hours.js";

mountHeader("activity");

function barChart(canvas, hours, colour, what) {
  const Chart = globalThis.Chart;
  if (typeof Chart !== "function") throw new Error("the Chart.js library did not load (run scripts/web-vendor)");
  return new Chart(canvas, {
    type: "bar",
    data: {
      labels: hours.labels,
      datasets: [{ label: what, data: hours.data, backgroundColor: colour, borderRadius: 4, maxBarThickness: 28 }],
    },
    options: {
      maintainAspectRatio: false,
      animation: { duration: 300 },
      plugins: {
        legend: { display: false },
        tooltip: { callbacks: { title: (items) => `${items[0].label}:00 – ${items[0].label}:59` } },
      },
      scales: {
        x: { title: { display: true, text: "hour of day" }, grid: { display: false } },
        y: { beginAtZero: true, title: { display: true, text: what }, ticks: { precision: 0 } },
      },
    },
  });
}

async function hourCard(id, load, { colour, what, empty }) {
  const card = document.getElementById(id);
  const box = card.querySelector(".chart-box");
  const summary = card.querySelector(".chart-summary");
  showState(box, "loading", "Loading…");
  try {
    const hours = dayOrder(await load());
    if (!hours.present) return showState(box, "empty", empty);
    const canvas = el("canvas", {
      role: "img", "aria-label": `${what} per hour of the day`,
      dataset: { labels: JSON.stringify(hours.labels), values: JSON.stringify(hours.data) },
    });
    box.replaceChildren(canvas);
    barChart(canvas, hours, colour, what);
    const peak = busiestHour(hours);
    summary.textContent = `${formatCount(hours.total)} ${what} in total${peak ? `; the busiest hour is ${peak}:00` : ""}.`;
  } catch (err) {
    showError(box, err);
  }
}

hourCard("total", api.totalHours, {
  colour: "#2f6fed", what: "value flows",
  empty: "No hours counted yet: chainflow counts them while it walks the chain.",
});
hourCard("last24", api.last24Hours, {
  colour: "#1f8a5b", what: "transactions",
  empty: "No transaction in the last 24 hours: the newest stored block is older than a day.",
});
