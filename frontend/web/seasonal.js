// Average-year seasonal curves from a market's long daily history, computed the way the engine
// behind the screener builds them: isolated outliers dropped, roll sessions adjusted so the jump
// between two contracts does not read as a season, each usable year indexed to 100 at its first
// session, the years averaged day by day (0..364, no 29 February) and smoothed over 7 days.
import { arr, isNum } from './core.js';
import { rowsByYear, usableYear, yearPath, meanCurve } from './seasonal_math.js';

export const WINDOWS = [
  { years: 5, label: '5y' }, { years: 10, label: '10y' }, { years: 15, label: '15y' }, { years: 100, label: 'All' },
];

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

// The average of the usable years lastFull - window + 1 .. lastFull, less the years in
// `exclude`; `detrend` removes each year's linear trend first.
export function windowCurve(levels, window, lastFull, { exclude = null, detrend = false } = {}) {
  const paths = [];
  for (const [y, rows] of rowsByYear(levels)) {
    if (y < lastFull - window + 1 || y > lastFull || (exclude && exclude.has(y)) || !usableYear(rows)) continue;
    paths.push(yearPath(rows, { detrend }));
  }
  const curve = meanCurve(paths);
  return curve ? { curve, years: paths.length } : null;
}

// Curves for 5, 10, 15 years and all years; a window that draws on the same number of years as
// an earlier one repeats it and is reported with `same` = the earlier label.
// `opts` (exclude, detrend) as for windowCurve.
export function seasonalCurves(history, opts = {}) {
  const levels = Array.isArray(opts.levels) ? opts.levels : levelRows(history);
  if (!levels.length) return [];
  const lastFull = latestFullYear(levels);
  const out = [];
  for (const w of WINDOWS) {
    const c = windowCurve(levels, w.years, lastFull, opts);
    if (!c) continue;
    const same = out.find((o) => o.years === c.years);
    out.push({ ...w, ...c, same: same ? same.label : null, lastFull });
  }
  return out;
}

// The same windows over one delivery month's contract years (contractYears): the usable years
// among the last `window` contract years up to the newest complete one, less `exclude`, each
// indexed from the start of its contract year.
export function deliveryCurves(years, { exclude = null, detrend = false } = {}) {
  const usable = years.filter((c) => c.usable);
  if (!usable.length) return [];
  const lastFull = usable[usable.length - 1].year;
  const out = [];
  for (const w of WINDOWS) {
    const paths = usable.filter((c) => c.year > lastFull - w.years && !(exclude && exclude.has(c.year)))
      .map((c) => yearPath(c.rows, { detrend, start: c.start }));
    const curve = meanCurve(paths);
    if (!curve) continue;
    const same = out.find((o) => o.years === paths.length);
    out.push({ ...w, curve, years: paths.length, same: same ? same.label : null, lastFull });
  }
  return out;
}

export function rollAdjustedCount(history) { return arr(history).filter((b) => b && b.roll === true).length; }
export { isNum };
