// Amounts as the analyses show them: eight decimals and the coin's unit
// ("BTC" unless web/settings.js names another as "unit").

export function coinUnit(settings = globalThis.chainflowSettings) {
  const unit = settings && String(settings.unit ?? "").trim();
  return unit || "BTC";
}

const coins = new Intl.NumberFormat("en-US", { minimumFractionDigits: 8, maximumFractionDigits: 8 });

// "0.50000000 BTC", "1,250.00000000 BTC"; what is not a number stays as it is.
export function formatCoins(value, unit = coinUnit()) {
  const n = Number(value);
  return Number.isFinite(n) ? `${coins.format(n)} ${unit}` : String(value ?? "");
}
