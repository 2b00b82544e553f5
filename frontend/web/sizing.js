// Position sizing from a market's own data: the tick and its money value read from the contract
// specs' tick text, the notional value of one contract at the last settle, the average true range
// of the last sessions in ticks and in money, and how many contracts a given risk buys at a
// multiple of that range. Pure: no DOM, no storage.

// The number of a tick text: "0.01", "1/32", "$1", ".25".
function amount(text) {
  const t = String(text).replace(/[$,\s]/g, '');
  const frac = /^(\d+)\/(\d+)$/.exec(t);
  if (frac) return Number(frac[2]) > 0 ? Number(frac[1]) / Number(frac[2]) : null;
  const v = Number(t);
  return Number.isFinite(v) && v > 0 ? v : null;
}

// The tick of a contract in the market's price units and its value in money per contract, from
// the specs' tick text: "$0.01 per bbl = $10.00 per contract", "0.25 US cents per bu = $12.50 per
// contract", "1/32 of a point = $31.25 per contract", "0.00005 = $6.25 per contract". A market
// quoted in US cents ("USc") whose tick is written in dollars has its tick turned into cents.
// Null when the text does not read as a tick and a value.
export function parseTick(text, currency) {
  const m = /^\s*([$]?\s*[\d.,]+(?:\/\d+)?)\s*(US cents?|cents?|¢)?[^=]*=\s*([$])?\s*([\d.,]+)\s*per contract/i.exec(String(text || ''));
  if (!m) return null;
  let tick = amount(m[1]);
  const value = amount(m[4]);
  if (!tick || !value) return null;
  const inCents = !!m[2];
  if (currency === 'USc' && !inCents && m[1].includes('$')) tick *= 100;
  if (currency !== 'USc' && inCents) tick /= 100;
  return { tick, tickValue: value, pointValue: value / tick };
}

// True range of each bar after the first: the larger of its own range and its distance from the
// previous close, so a gap between sessions counts in full.
export function trueRanges(bars) {
  const out = [];
  for (let i = 1; i < bars.length; i++) {
    const { high, low } = bars[i], prev = bars[i - 1].close;
    out.push(Math.max(high - low, Math.abs(high - prev), Math.abs(low - prev)));
  }
  return out;
}

// The mean true range of the last `n` sessions (n + 1 bars needed: the first true range uses the
// close before it); null with fewer bars.
export function averageTrueRange(bars, n = 14) {
  if (!Array.isArray(bars) || bars.length < n + 1) return null;
  const tr = trueRanges(bars.slice(-(n + 1)));
  return tr.reduce((s, v) => s + v, 0) / n;
}

// The card's figures: `bars` settled daily bars ({ high, low, close }, ascending), `spec` from
// parseTick, `risk` the money the user risks, `multiple` the stop distance in ATRs.
// contracts: whole contracts whose stop (multiple × ATR) loses at most `risk`; 0 when even one
// would lose more.
export function sizing(bars, spec, { risk = null, multiple = 2, n = 14 } = {}) {
  const last = bars && bars.length ? bars[bars.length - 1].close : null;
  const atr = averageTrueRange(bars, n);
  const out = { last, atr, notional: null, atrTicks: null, atrMoney: null, perContract: null, contracts: null };
  if (!spec) return out;
  if (Number.isFinite(last)) out.notional = last * spec.pointValue;
  if (atr !== null) {
    out.atrTicks = atr / spec.tick;
    out.atrMoney = atr * spec.pointValue;
    out.perContract = out.atrMoney * multiple;
    if (Number.isFinite(risk) && risk > 0 && out.perContract > 0) out.contracts = Math.floor(risk / out.perContract + 1e-9);
  }
  return out;
}
