// Seasonal arithmetic of the market view, without any DOM: the year paths behind the average-year
// curves, the spread band of the years, a year's linear trend removed, and the seasonal window
// table ("from this day to that day, up in N of M years, by how much") with the strongest windows
// the history shows. Input is the list of level rows ({date, level}, ascending) that
// seasonal.js's levelRows builds: closes with roll sessions adjusted, so a move across a roll is
// the market's own move and not the jump between two contracts.
import { dayOfYear } from './core.js';

export const MIN_YEAR_BARS = 120;
export const MAX_GAP_DAYS = 21;
// How far (calendar days) the session used for an entry or exit day may lie from that day: a
// weekend or a holiday moves it, a longer hole in the data means the day is missing. Years that
// begin after the entry day (the start of the history) are not listed.
export const SESSION_SLACK_DAYS = 5;
const DAY_MS = 86400000;
const CUM = [0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334];
const MONTH_DAYS = [31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

// Day number of an ISO date. The window scan asks for the same few thousand dates hundreds of
// thousands of times, so each date's number is parsed once and kept.
const dayNums = new Map();
const dayNum = (iso) => {
  const key = iso.slice(0, 10);
  let n = dayNums.get(key);
  if (n === undefined) {
    if (dayNums.size >= 200000) dayNums.clear();
    n = Math.round(Date.parse(`${key}T00:00:00Z`) / DAY_MS);
    dayNums.set(key, n);
  }
  return n;
};
export const isLeap = (y) => (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;

// ---------- years and their paths ----------

// Level rows grouped by calendar year, years ascending.
export function rowsByYear(levels) {
  const out = new Map();
  for (const r of levels) {
    const y = +r.date.slice(0, 4);
    if (!out.has(y)) out.set(y, []);
    out.get(y).push(r);
  }
  return new Map([...out.entries()].sort((a, b) => a[0] - b[0]));
}

// A year counts for the averages when it has enough sessions, starts in the first quarter, has
// no hole longer than MAX_GAP_DAYS and a non-zero first level.
export function usableYear(rows) {
  if (rows.length < MIN_YEAR_BARS || +rows[0].date.slice(5, 7) > 3 || rows[0].level === 0) return false;
  for (let i = 1; i < rows.length; i++) if (dayNum(rows[i].date) - dayNum(rows[i - 1].date) > MAX_GAP_DAYS) return false;
  return true;
}

// Least-squares slope of the points (day of year, value).
function slope(points) {
  const n = points.length;
  if (n < 2) return 0;
  let sx = 0, sy = 0;
  for (const [x, y] of points) { sx += x; sy += y; }
  const mx = sx / n, my = sy / n;
  let num = 0, den = 0;
  for (const [x, y] of points) { num += (x - mx) * (y - my); den += (x - mx) ** 2; }
  return den ? num / den : 0;
}

// One year's path over the days of year 0..364 (29 February left out), indexed to 100 at the
// year's first row: days before it read 100, a day without a row the previous row's value.
// `partial`: the path ends at the last row (null after it), for the year still running; else the
// last value holds to 31 December. `detrend`: the year's least-squares line through its rows is
// removed (pivoting on the first row, so the path still starts at 100).
// `start`: the day of year the path begins on (0 = 1 January); a contract year that runs from
// April to March starts on day 90 and its index k is day (90 + k) of the calendar.
export function yearPath(rows, { partial = false, detrend = false, start = 0 } = {}) {
  const pts = [];
  for (const r of rows) if (r.date.slice(5, 10) !== '02-29') pts.push([(dayOfYear(r.date) - start + 365) % 365, (r.level / rows[0].level) * 100]);
  const path = new Array(365).fill(null);
  if (!pts.length) return path;
  if (detrend) {
    const b = slope(pts), d0 = pts[0][0];
    for (const p of pts) p[1] -= b * (p[0] - d0);
  }
  let v = 100, idx = 0;
  for (const [d, value] of pts) {
    for (; idx < d; idx++) path[idx] = v;
    v = value; path[d] = v; idx = d + 1;
  }
  if (!partial) for (; idx < 365; idx++) path[idx] = v;
  return path;
}

// The average year of full paths: the mean per day, smoothed over 7 days; beyond its ends the
// raw mean continues by whole years (plus its yearly drift), so 1 January and 31 December are
// smoothed like any other day.
export function meanCurve(paths) {
  if (!paths.length) return null;
  const raw = new Array(365).fill(0).map((_, d) => paths.reduce((s, p) => s + p[d], 0) / paths.length);
  const drift = raw[364] - raw[0];
  const ext = (i) => raw[((i % 365) + 365) % 365] + Math.floor(i / 365) * drift;
  return raw.map((_, i) => { let s = 0; for (let k = -3; k <= 3; k++) s += ext(i + k); return s / 7; });
}

// Linear-interpolated quantile of sorted values (q in 0..1).
export function quantile(sorted, q) {
  if (!sorted.length) return null;
  const pos = (sorted.length - 1) * q, lo = Math.floor(pos), hi = Math.ceil(pos);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - lo);
}

// The spread of the years per day of year: minimum, 25 %, 75 % and maximum of the paths.
export function spreadBand(paths) {
  if (!paths.length) return null;
  const band = { min: [], q25: [], q75: [], max: [] };
  for (let d = 0; d < 365; d++) {
    const v = paths.map((p) => p[d]).filter((x) => x !== null).sort((a, b) => a - b);
    band.min.push(v[0]); band.q25.push(quantile(v, 0.25)); band.q75.push(quantile(v, 0.75)); band.max.push(v[v.length - 1]);
  }
  return band;
}

// ---------- one delivery month's own contracts ----------

export const MONTH_LETTERS = 'FGHJKMNQUVXZ';
const isoOf = (y, m, d) => `${y}-${String(m).padStart(2, '0')}-${String(d).padStart(2, '0')}`;

// The contract years of one delivery month from the launcher's delivery-seasonal answer
// ({years: [{year, contract, delivery_month, dates, closes}]}). A contract's year is the twelve
// months that end with its delivery month (December: January to December; March: April of the
// year before to March), so every contract is read over the same stretch before its delivery.
// Per contract: its rows in that stretch ({date, level}, ascending, positive closes only), the
// day of year the stretch starts on, `complete` once the contract no longer trades (its last
// bar lies before the newest bar of the answer, or its stretch has ended), and `usable` when a
// complete year also has the sessions, early start and no hole the calendar years need.
export function contractYears(answer) {
  const list = [];
  let newest = '';
  for (const y of Array.isArray(answer && answer.years) ? answer.years : []) {
    const m = /^(\d{4})-(\d{2})/.exec(String(y && y.delivery_month || ''));
    if (!m || !Array.isArray(y.dates) || !Array.isArray(y.closes)) continue;
    const year = +m[1], month = +m[2];
    if (month < 1 || month > 12) continue;
    const from = month === 12 ? isoOf(year, 1, 1) : isoOf(year - 1, month + 1, 1);
    const to = isoOf(year, month, MONTH_DAYS[month - 1] === 29 && !isLeap(year) ? 28 : MONTH_DAYS[month - 1]);
    const rows = [];
    y.dates.forEach((d, i) => {
      const level = Number(y.closes[i]);
      if (typeof d === 'string' && d.slice(0, 10) >= from && d.slice(0, 10) <= to && y.closes[i] !== null && Number.isFinite(level) && level > 0) rows.push({ date: d.slice(0, 10), level });
    });
    rows.sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : 0));
    if (!rows.length) continue;
    if (rows[rows.length - 1].date > newest) newest = rows[rows.length - 1].date;
    list.push({ year, contract: String(y.contract || ''), from, to, start: dayOfYear(from.replace(/^\d{4}/, '2021')), rows });
  }
  for (const c of list) {
    c.complete = c.rows[c.rows.length - 1].date < newest || c.to <= newest;
    let ok = c.complete && c.rows.length >= MIN_YEAR_BARS && dayNum(c.rows[0].date) - dayNum(c.from) <= 92;
    for (let i = 1; ok && i < c.rows.length; i++) if (dayNum(c.rows[i].date) - dayNum(c.rows[i - 1].date) > MAX_GAP_DAYS) ok = false;
    c.usable = ok;
  }
  return list.sort((a, b) => a.year - b.year || (a.contract < b.contract ? -1 : 1));
}

// ---------- seasonal windows ----------

// "MM-DD" of a day of year (common year) and back; null for text that names no calendar day.
export function mdOfDoy(doy) {
  const d = ((doy % 365) + 365) % 365;
  let m = 11;
  while (CUM[m] > d) m--;
  return `${String(m + 1).padStart(2, '0')}-${String(d - CUM[m] + 1).padStart(2, '0')}`;
}
export function validMd(md) {
  const m = /^(\d{2})-(\d{2})$/.exec(String(md || ''));
  return !!m && +m[1] >= 1 && +m[1] <= 12 && +m[2] >= 1 && +m[2] <= MONTH_DAYS[+m[1] - 1];
}
// The date of a month-day in a year; 29 February reads as 28 February in a common year.
export function dateIn(year, md) {
  return `${year}-${md === '02-29' && !isLeap(year) ? '02-28' : md}`;
}

// Sessions by calendar day: the last on or before a date, the first on or after it.
export function sessionIndex(levels) {
  const days = levels.map((r) => dayNum(r.date));
  const find = (n) => { let lo = 0, hi = days.length; while (lo < hi) { const mid = (lo + hi) >> 1; if (days[mid] < n) lo = mid + 1; else hi = mid; } return lo; };
  return {
    levels, days,
    first: days.length ? levels[0].date : null,
    last: days.length ? levels[levels.length - 1].date : null,
    onOrAfter(iso) { const i = find(dayNum(iso)); return i < days.length ? i : -1; },
    onOrBefore(iso) { const n = dayNum(iso); const i = find(n); return i < days.length && days[i] === n ? i : i - 1; },
  };
}

function summary(moves) {
  const n = moves.length;
  if (!n) return { n: 0, up: 0, share: null, avg: null, median: null, best: null, worst: null };
  const s = [...moves].sort((a, b) => a - b);
  const up = moves.filter((m) => m > 0).length;
  return { n, up, share: up / n, avg: moves.reduce((a, b) => a + b, 0) / n, median: quantile(s, 0.5), best: s[n - 1], worst: s[0] };
}

// Per year the move from the entry day to the exit day ("MM-DD" each) and its summary for a long
// and a short position. The entry is the first session on or after the entry day, the exit the
// last session on or before the exit day, each at most SESSION_SLACK_DAYS away. An exit day not
// after the entry day lies in the next year (a window across the year end, labelled by its entry
// year). Every year whose entry day the data reaches is listed with a status:
//   ok        counted;
//   excluded  the window touches a year in `exclude` (shown, not counted);
//   no-entry  no session near the entry day;
//   no-exit   no session near the exit day (a hole in the data);
//   no-session the entry and exit days find no session between them (a short window over a
//             weekend or holiday: the entry's session lies on or after the exit's);
//   open      the exit day is still ahead: the move so far, not counted.
export function windowMoves(levelsOrIndex, entryMd, exitMd, { exclude = new Set() } = {}) {
  if (!validMd(entryMd) || !validMd(exitMd)) throw new Error(`entry and exit must be month-days (MM-DD): ${entryMd}, ${exitMd}`);
  const idx = Array.isArray(levelsOrIndex) ? sessionIndex(levelsOrIndex) : levelsOrIndex;
  const crosses = exitMd <= entryMd;
  const years = [];
  if (idx.first) {
    const from = dayNum(idx.first) - SESSION_SLACK_DAYS;
    for (let y = +idx.first.slice(0, 4); y <= +idx.last.slice(0, 4); y++) {
      const entryDay = dateIn(y, entryMd), exitDay = dateIn(y + (crosses ? 1 : 0), exitMd);
      if (entryDay > idx.last || dayNum(entryDay) < from) continue;
      const row = { year: y, label: crosses ? `${y}/${String(y + 1).slice(2)}` : String(y), entryDay, exitDay,
        entryDate: null, exitDate: null, move: null, status: 'ok' };
      years.push(row);
      const i = idx.onOrAfter(entryDay);
      if (i < 0 || idx.days[i] - dayNum(entryDay) > SESSION_SLACK_DAYS) { row.status = 'no-entry'; continue; }
      row.entryDate = idx.levels[i].date;
      const open = exitDay > idx.last;
      const j = open ? idx.levels.length - 1 : idx.onOrBefore(exitDay);
      if (!open && (j < 0 || dayNum(exitDay) - idx.days[j] > SESSION_SLACK_DAYS)) { row.status = 'no-exit'; continue; }
      if (j <= i) { row.status = open ? 'open' : 'no-session'; continue; }
      row.exitDate = idx.levels[j].date;
      row.move = (idx.levels[j].level / idx.levels[i].level - 1) * 100;
      if (open) row.status = 'open';
      else if (exclude.has(y) || exclude.has(+exitDay.slice(0, 4))) row.status = 'excluded';
    }
  }
  const moves = years.filter((r) => r.status === 'ok').map((r) => r.move);
  const long = summary(moves);
  const sh = summary(moves.map((m) => -m));
  return { entryMd, exitMd, crosses, years, long, short: sh };
}

export const SCAN_LENGTHS = [10, 15, 20, 30, 45, 60];

// The strongest windows of the history: every entry day with every length of SCAN_LENGTHS,
// judged in the direction most of its years won (an even split: by the average move), ranked by
// the share of winning years, then by the average move; the best ones that do not overlap an
// earlier pick. Windows need `minYears` counted years.
export function strongestWindows(levels, { exclude = new Set(), count = 6, minYears = 5, lengths = SCAN_LENGTHS } = {}) {
  const idx = sessionIndex(levels);
  const found = [];
  for (let e = 0; e < 365; e++) {
    for (const len of lengths) {
      const w = windowMoves(idx, mdOfDoy(e), mdOfDoy(e + len), { exclude });
      if (w.long.n < minYears) continue;
      // The side most years won on; an even split goes by the average move.
      const side = w.long.up !== w.short.up ? (w.long.up > w.short.up ? 'long' : 'short') : (w.long.avg >= 0 ? 'long' : 'short');
      const s = w[side];
      found.push({ entryMd: w.entryMd, exitMd: w.exitMd, start: e, days: len, direction: side, n: s.n, up: s.up, share: s.share, avg: s.avg, median: s.median });
    }
  }
  // Averages compared to 1e-6 %, so rounding noise does not decide between equal windows; the
  // shorter window wins a tie.
  const r6 = (v) => Math.round(v * 1e6);
  found.sort((a, b) => b.share - a.share || r6(b.avg) - r6(a.avg) || a.days - b.days || a.start - b.start);
  const picked = [];
  const overlaps = (a, b) => { const d = ((b.start - a.start) % 365 + 365) % 365; return d < a.days || 365 - d < b.days; };
  for (const w of found) {
    if (picked.length >= count) break;
    if (!picked.some((p) => overlaps(p, w))) picked.push(w);
  }
  return picked;
}
