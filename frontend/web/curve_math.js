// The forward curve's arithmetic, DOM-free: contracts missing between the curve's contracts (the
// market's delivery cycle learnt from every contract symbol at hand), and the curve's CSV table
// with contract symbols and curve dates in the header and prices in the market's decimals.

const CODES = 'FGHJKMNQUVXZ';
const ALL = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12], QUARTERS = [3, 6, 9, 12];
// The delivery months each market lists, as the catalogue sets them (the data files do not carry
// them); a market not named here has its cycle learnt from the symbols at hand.
export const CONTRACT_MONTHS = {
  wti_crude: ALL, brent_crude: ALL, natural_gas: ALL, gold: [2, 4, 6, 8, 10, 12], silver: [3, 5, 7, 9, 12], copper: [3, 5, 7, 9, 12],
  platinum: [1, 4, 7, 10], corn: [3, 5, 7, 9, 12], wheat: [3, 5, 7, 9, 12], soybeans: [1, 3, 5, 7, 8, 9, 11], soybean_oil: [1, 3, 5, 7, 8, 9, 10, 12],
  sugar: [3, 5, 7, 10], coffee: [3, 5, 7, 9, 12], gasoline: ALL, cotton: [3, 5, 7, 10, 12], orange_juice: [1, 3, 5, 7, 9, 11], cocoa: [3, 5, 7, 9, 12],
  live_cattle: [2, 4, 6, 8, 10, 12], feeder_cattle: [1, 3, 4, 5, 8, 9, 10, 11], lean_hogs: [2, 4, 5, 6, 7, 8, 10, 12], class_iii_milk: ALL,
  es_sp500: QUARTERS, nq_nasdaq: QUARTERS, ym_dow: QUARTERS, rty_russell: QUARTERS, usdx: QUARTERS, eur_fx: QUARTERS, gbp_fx: QUARTERS,
  cad_fx: QUARTERS, jpy_fx: QUARTERS, chf_fx: QUARTERS, aud_fx: QUARTERS, nzd_fx: QUARTERS, zb_tbond: QUARTERS, zn_10y: QUARTERS,
  zf_5y: QUARTERS, zt_2y: QUARTERS, bitcoin: ALL, ethereum: ALL,
};

// "NGM27" or "ZBZ26.CBT" -> { root: "NG", code: "M", month: 6, year: 2027, index: months since year 0 }.
export function contractMonth(symbol) {
  const m = /^(.*?)([FGHJKMNQUVXZ])(\d{2})(?:\.[A-Z]+)?$/.exec(String(symbol || ''));
  if (!m || !m[1]) return null;
  const month = CODES.indexOf(m[2]) + 1, year = 2000 + Number(m[3]);
  return { root: m[1], code: m[2], month, year, index: year * 12 + month - 1 };
}

function addMonths(iso, n) {
  const y = Number(iso.slice(0, 4)), m = Number(iso.slice(5, 7)) - 1 + n, d = Number(iso.slice(8, 10));
  const yy = y + Math.floor(m / 12), mm = ((m % 12) + 12) % 12;
  const last = new Date(Date.UTC(yy, mm + 1, 0)).getUTCDate();
  return `${yy}-${String(mm + 1).padStart(2, '0')}-${String(Math.min(d, last)).padStart(2, '0')}`;
}
const dayMs = (iso) => Date.parse(`${iso}T00:00:00Z`);

// The contracts of the market's delivery cycle that fall between two neighbours of the curve but
// are not on it. `curve`: the curve's contracts ({ contract, expiry, close }, by expiry);
// `months`: the market's delivery months (1-12), or null to learn them from the curve's symbols
// and `known`, every other symbol of the market at hand (board, archive). Each gap gets an
// estimated place on the curve:
// its expiry the neighbour's moved by the months between them, its price on the straight line
// between the neighbours.
export function missingContracts(curve, known = [], months = null) {
  const rows = curve.map((c) => ({ c, m: contractMonth(c.contract) })).filter((r) => r.m && typeof r.c.expiry === 'string');
  const cycle = new Set(Array.isArray(months) && months.length ? months.map((m) => CODES[m - 1])
    : [...rows.map((r) => r.m.code), ...known.map((s) => contractMonth(s)).filter(Boolean).map((m) => m.code)]);
  const out = [];
  for (let i = 1; i < rows.length; i++) {
    const a = rows[i - 1], b = rows[i];
    if (a.m.root !== b.m.root) continue;
    for (let k = a.m.index + 1; k < b.m.index; k++) {
      const code = CODES[k % 12];
      if (!cycle.has(code)) continue;
      const expiry = addMonths(a.c.expiry.slice(0, 10), k - a.m.index);
      const ta = dayMs(a.c.expiry.slice(0, 10)), tb = dayMs(b.c.expiry.slice(0, 10)), t = dayMs(expiry);
      const f = tb > ta ? Math.min(1, Math.max(0, (t - ta) / (tb - ta))) : 0.5;
      const value = Number.isFinite(a.c.close) && Number.isFinite(b.c.close) ? a.c.close + (b.c.close - a.c.close) * f : null;
      out.push({ contract: `${a.m.root}${code}${String(Math.floor(k / 12) % 100).padStart(2, '0')}`, expiry, value, after: a.c.contract, before: b.c.contract });
    }
  }
  return out;
}

// A price as CSV text in the market's decimals; a market quoted in fractions of 1/denom keeps the
// decimals that write such a fraction exactly (1/128: 7).
export function csvPrice(v, dec, denom = 0) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return null;
  const d = denom ? Math.round(Math.log2(denom)) : Number.isInteger(dec) ? Math.min(Math.max(dec, 0), 8) : 2;
  return v.toFixed(d);
}

// The curve CSV: one row per contract (by expiry), one settle and one bar-date column per curve
// drawn, named by the curve's date. `curves`: [{ date, contracts: [{ contract, expiry, close,
// bar_date }] }], today's first.
export function curveTable(curves, dec, denom = 0) {
  const header = ['expiry', 'contract'];
  const rows = new Map();
  curves.forEach((c, i) => {
    header.push(`settle ${c.date}`, `settled on ${c.date}`);
    for (const k of c.contracts) {
      if (!k || !k.contract) continue;
      const key = `${k.expiry || ''}|${k.contract}`;
      if (!rows.has(key)) rows.set(key, { expiry: k.expiry || null, contract: k.contract, cells: [] });
      rows.get(key).cells[i] = [csvPrice(k.close, dec, denom), k.bar_date || null];
    }
  });
  const sorted = [...rows.values()].sort((a, b) => ((a.expiry || '\uffff') < (b.expiry || '\uffff') ? -1 : (a.expiry || '\uffff') > (b.expiry || '\uffff') ? 1 : a.contract < b.contract ? -1 : 1));
  return { header, rows: sorted.map((r) => [r.expiry, r.contract, ...curves.flatMap((_, i) => r.cells[i] || [null, null])]) };
}
