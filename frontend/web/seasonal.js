// Average-year seasonal curves from a market's long daily history, computed the way the engine
// behind the screener builds them: isolated outliers dropped, roll sessions adjusted so the jump
// between two contracts does not read as a season, each usable year indexed to 100 at its first
// session, the years averaged day by day (0..364, no 29 February) and smoothed over 7 days.
import { arr, isNum, dayOfYear } from './core.js';

export const WINDOWS = [
  { years: 5, label: '5y' }, { years: 10, label: '10y' }, { years: 15, label: '15y' }, { years: 100, label: 'All' },
];
const MIN_BARS = 120, MAX_GAP = 21;

export function levelRows(history) {
  const rows = [];
  for (const b of arr(history)) {
    if (!b || typeof b.date !== 'string' || b.date.length < 10 || b.close === null || b.close === undefined) continue;
    const close = Number(b.close);
    if (!Number.isFinite(close)) continue;
    rows.push({ date: b.date.slice(0, 10), close, open: b.open, roll: b.roll === true });
  }
  rows.sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : 0));
  const kept = rows.filter((r, i) => {
    if (i === 0 || i === rows.length - 1) return true;
    const p = rows[i - 1].close, n = rows[i + 1].close;
    if (!p || !n) return true;
    return !((r.close < p / 2 && r.close < n / 2) || (r.close > p * 2 && r.close > n * 2));
  });
  const out = [];
  let factor = 1, prev = null;
  for (const r of kept) {
    if (r.close <= 0) continue;
    if (r.roll && prev !== null) {
      const o = Number(r.open);
      factor *= Number.isFinite(o) && o > 0 ? prev / o : prev / r.close;
    }
    out.push({ date: r.date, level: r.close * factor });
    prev = r.close;
  }
  return out;
}

export function latestFullYear(levels) {
  const last = levels[levels.length - 1].date;
  const y = +last.slice(0, 4), md = +last.slice(5, 7) * 100 + +last.slice(8, 10);
  return md >= 1215 ? y : y - 1;
}

function gapDays(a, b) { return (Date.parse(b) - Date.parse(a)) / 86400000; }

export function windowCurve(levels, window, lastFull) {
  const byYear = new Map();
  for (const r of levels) {
    const y = +r.date.slice(0, 4);
    if (y < lastFull - window + 1 || y > lastFull) continue;
    if (!byYear.has(y)) byYear.set(y, []);
    byYear.get(y).push(r);
  }
  const paths = [];
  for (const y of [...byYear.keys()].sort((a, b) => a - b)) {
    const rows = byYear.get(y);
    if (rows.length < MIN_BARS || +rows[0].date.slice(5, 7) > 3 || rows[0].level === 0) continue;
    let bad = false;
    for (let i = 1; i < rows.length && !bad; i++) bad = gapDays(rows[i - 1].date, rows[i].date) > MAX_GAP;
    if (bad) continue;
    const base = rows[0].level, path = new Array(365);
    let v = 100, idx = 0;
    for (const r of rows) {
      if (r.date.slice(5) === '02-29') continue;
      const d = dayOfYear(r.date);
      for (; idx < d; idx++) path[idx] = v;
      v = (r.level / base) * 100;
      path[d] = v; idx = d + 1;
    }
    for (; idx < 365; idx++) path[idx] = v;
    paths.push(path);
  }
  if (!paths.length) return null;
  const raw = new Array(365).fill(0).map((_, d) => paths.reduce((s, p) => s + p[d], 0) / paths.length);
  const drift = raw[364] - raw[0];
  const ext = (i) => raw[((i % 365) + 365) % 365] + Math.floor(i / 365) * drift;
  const curve = raw.map((_, i) => { let s = 0; for (let k = -3; k <= 3; k++) s += ext(i + k); return s / 7; });
  return { curve, years: paths.length };
}

// Curves for 5, 10, 15 years and all years; a window that draws on the same number of years as
// an earlier one repeats it and is reported with `same` = the earlier label.
export function seasonalCurves(history) {
  const levels = levelRows(history);
  if (!levels.length) return [];
  const lastFull = latestFullYear(levels);
  const out = [];
  for (const w of WINDOWS) {
    const c = windowCurve(levels, w.years, lastFull);
    if (!c) continue;
    const same = out.find((o) => o.years === c.years);
    out.push({ ...w, ...c, same: same ? same.label : null, lastFull });
  }
  return out;
}

export function rollAdjustedCount(history) { return arr(history).filter((b) => b && b.roll === true).length; }
export { isNum };
