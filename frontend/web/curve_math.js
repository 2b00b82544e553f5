// The forward curve's arithmetic, DOM-free: contracts missing between the curve's contracts (the
// market's delivery cycle learnt from every contract symbol at hand), and the curve's CSV table
// with contract symbols and curve dates in the header and prices in the market's decimals.

const CODES = 'FGHJKMNQUVXZ';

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
// `known`: every other symbol of the market at hand (board, archive), from which the cycle's
// months are learnt together with the curve's own. Each gap gets an estimated place on the curve:
// its expiry the neighbour's moved by the months between them, its price on the straight line
// between the neighbours.
export function missingContracts(curve, known = []) {
  const rows = curve.map((c) => ({ c, m: contractMonth(c.contract) })).filter((r) => r.m && typeof r.c.expiry === 'string');
  const cycle = new Set([...rows.map((r) => r.m.code), ...known.map((s) => contractMonth(s)).filter(Boolean).map((m) => m.code)]);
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
