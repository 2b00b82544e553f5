// The seasonal arithmetic of the dashboard (frontend/web/seasonal_math.js) against hand-computed
// answers: window moves and their long/short summaries (inside a year, across the year end, a
// missing exit day, leap years, excluded years), year paths, the spread band, leaving a year out
// of the averages, the strongest-window scan, and the contract years of one delivery month.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { windowMoves, yearPath, spreadBand, strongestWindows, dateIn, mdOfDoy, contractYears } from '../../frontend/web/seasonal_math.js';
import { seasonalCurves, deliveryCurves } from '../../frontend/web/seasonal.js';

const L = (pairs) => pairs.map(([date, level]) => ({ date, level }));
const near = (a, b, what) => assert.ok(a === b || (a !== null && b !== null && Math.abs(a - b) < 1e-9), `${what}: ${a} != ${b}`);

// Three years of March: a weekend entry (2018 opens on the 2nd), an exit on the 8th/9th (the
// last session on or before the 10th).
const MARCH = L([['2017-03-01', 100], ['2017-03-10', 110], ['2018-03-02', 50], ['2018-03-09', 45], ['2019-03-01', 80], ['2019-03-10', 100]]);
// December 20 to January 10; the last window is still running (last bar 2021-12-22).
const YEAR_END = L([['2018-12-20', 100], ['2019-01-10', 105], ['2019-12-20', 100], ['2020-01-08', 90], ['2020-12-21', 40], ['2021-01-07', 44],
  ['2021-12-20', 10], ['2021-12-22', 11]]);
// June: 2020 has no session from the 10th to mid-July (exit day missing), 2022 none near the 1st.
const JUNE = L([['2019-06-03', 100], ['2019-06-28', 120], ['2020-06-01', 100], ['2020-06-10', 90], ['2020-07-15', 95], ['2021-06-01', 100], ['2021-06-30', 99],
  ['2022-05-20', 100], ['2022-06-20', 100], ['2022-07-20', 100]]);
// 29 February: the session of that day in 2020; 28 February (a Sunday, so 1 March) in 2021.
const LEAP = L([['2020-02-28', 100], ['2020-02-29', 102], ['2020-03-31', 122.4], ['2021-02-26', 40], ['2021-03-01', 50], ['2021-03-31', 55]]);

const CASES = [
  { name: 'inside a year', levels: MARCH, entry: '03-01', exit: '03-10',
    years: [['2017', 'ok', 10, '2017-03-01', '2017-03-10'], ['2018', 'ok', -10, '2018-03-02', '2018-03-09'], ['2019', 'ok', 25, '2019-03-01', '2019-03-10']],
    long: { n: 3, up: 2, avg: 25 / 3, median: 10, best: 25, worst: -10 }, short: { n: 3, up: 1, avg: -25 / 3, median: -10, best: 10, worst: -25 } },
  { name: 'excluded year', levels: MARCH, entry: '03-01', exit: '03-10', exclude: [2018],
    years: [['2017', 'ok', 10], ['2018', 'excluded', -10], ['2019', 'ok', 25]],
    long: { n: 2, up: 2, avg: 17.5, median: 17.5, best: 25, worst: 10 }, short: { n: 2, up: 0, avg: -17.5, median: -17.5, best: -10, worst: -25 } },
  { name: 'across the year end, last one open', levels: YEAR_END, entry: '12-20', exit: '01-10',
    years: [['2018/19', 'ok', 5, '2018-12-20', '2019-01-10'], ['2019/20', 'ok', -10, '2019-12-20', '2020-01-08'], ['2020/21', 'ok', 10, '2020-12-21', '2021-01-07'],
      ['2021/22', 'open', 10, '2021-12-20', '2021-12-22']],
    long: { n: 3, up: 2, avg: 5 / 3, median: 5, best: 10, worst: -10 }, short: { n: 3, up: 1, avg: -5 / 3, median: -5, best: 10, worst: -10 } },
  { name: 'across the year end, exit year excluded', levels: YEAR_END, entry: '12-20', exit: '01-10', exclude: [2020],
    years: [['2018/19', 'ok', 5], ['2019/20', 'excluded', -10], ['2020/21', 'excluded', 10], ['2021/22', 'open', 10]],
    long: { n: 1, up: 1, avg: 5, median: 5, best: 5, worst: 5 }, short: { n: 1, up: 0, avg: -5, median: -5, best: -5, worst: -5 } },
  { name: 'missing exit and entry days', levels: JUNE, entry: '06-01', exit: '06-30',
    years: [['2019', 'ok', 20, '2019-06-03', '2019-06-28'], ['2020', 'no-exit', null, '2020-06-01', null], ['2021', 'ok', -1], ['2022', 'no-entry', null, null, null]],
    long: { n: 2, up: 1, avg: 9.5, median: 9.5, best: 20, worst: -1 }, short: { n: 2, up: 1, avg: -9.5, median: -9.5, best: 1, worst: -20 } },
  { name: 'leap years', levels: LEAP, entry: '02-29', exit: '03-31',
    years: [['2020', 'ok', 20, '2020-02-29', '2020-03-31'], ['2021', 'ok', 10, '2021-03-01', '2021-03-31']],
    long: { n: 2, up: 2, avg: 15, median: 15, best: 20, worst: 10 }, short: { n: 2, up: 0, avg: -15, median: -15, best: -10, worst: -20 } },
];

test('window moves and their summaries', () => {
  for (const c of CASES) {
    const w = windowMoves(c.levels, c.entry, c.exit, { exclude: new Set(c.exclude || []) });
    assert.deepEqual(w.years.map((y) => [y.label, y.status]), c.years.map(([l, s]) => [l, s]), c.name);
    c.years.forEach(([label, , move, entryDate, exitDate], i) => {
      near(w.years[i].move, move, `${c.name} ${label} move`);
      if (entryDate !== undefined) assert.equal(w.years[i].entryDate, entryDate, `${c.name} ${label} entry`);
      if (exitDate !== undefined) assert.equal(w.years[i].exitDate, exitDate, `${c.name} ${label} exit`);
    });
    for (const side of ['long', 'short']) {
      const got = w[side], want = c[side];
      assert.equal(got.n, want.n, `${c.name} ${side} n`);
      assert.equal(got.up, want.up, `${c.name} ${side} up`);
      near(got.share, want.up / want.n, `${c.name} ${side} share`);
      for (const k of ['avg', 'median', 'best', 'worst']) near(got[k], want[k], `${c.name} ${side} ${k}`);
    }
  }
});

// Windows of one to five days in March 2019 (the 9th and 10th are a weekend): a window whose
// entry and exit days find no session between them says so, and is no missing exit.
const WEEK = L([['2019-03-04', 100], ['2019-03-05', 102], ['2019-03-06', 99], ['2019-03-07', 101], ['2019-03-08', 104],
  ['2019-03-11', 100], ['2019-03-12', 105], ['2019-03-13', 106], ['2019-03-14', 107], ['2019-03-15', 110], ['2019-03-18', 111]]);

test('short windows: one to five days, and no session inside the window', () => {
  const cases = [
    ['03-05', '03-06', 'ok', (99 / 102 - 1) * 100, '2019-03-05', '2019-03-06'],
    ['03-04', '03-08', 'ok', 4, '2019-03-04', '2019-03-08'],
    ['03-08', '03-11', 'ok', (100 / 104 - 1) * 100, '2019-03-08', '2019-03-11'],
    ['03-11', '03-16', 'ok', 10, '2019-03-11', '2019-03-15'],
    ['03-09', '03-10', 'no-session', null, '2019-03-11', null],
    ['03-08', '03-09', 'no-session', null, '2019-03-08', null],
  ];
  for (const [entry, exit, status, move, entryDate, exitDate] of cases) {
    const w = windowMoves(WEEK, entry, exit);
    const what = `${entry} → ${exit}`;
    assert.equal(w.years.length, 1, what);
    assert.equal(w.years[0].status, status, what);
    near(w.years[0].move, move, `${what} move`);
    assert.equal(w.years[0].entryDate, entryDate, `${what} entry`);
    assert.equal(w.years[0].exitDate, exitDate, `${what} exit`);
    assert.equal(w.long.n, status === 'ok' ? 1 : 0, `${what} counted`);
  }
});

// Six years flat at 100 but June: five years slip 0.1 % a session, one rises 5 % a session, and
// the June close holds to the year end. A June window falls in five years while its average
// rises; the year-end return to 100 rises in five years while its average falls.
function lopsidedYears() {
  const out = [];
  for (let y = 2014; y <= 2019; y++) {
    let level = 100, k = 0;
    for (let t = Date.parse(`${y}-01-02T00:00:00Z`); t <= Date.parse(`${y}-12-31T00:00:00Z`); t += 86400000) {
      const d = new Date(t);
      if ([0, 6].includes(d.getUTCDay())) continue;
      if (d.getUTCMonth() === 5) { k++; level = y === 2019 ? 100 * (1 + 0.05 * k) : 100 * (1 - 0.001 * k); }
      out.push({ date: d.toISOString().slice(0, 10), level });
    }
  }
  return out;
}

test('strongest windows take the side most years won', () => {
  const picks = strongestWindows(lopsidedYears(), { count: 40, lengths: [10] });
  assert.ok(picks.length > 2);
  // (flat windows, where no year moved, win on neither side)
  for (const p of picks) if (p.avg !== 0) assert.ok(2 * p.up >= p.n, `${p.entryMd} → ${p.exitMd} ${p.direction}: ${p.up} of ${p.n}`);
  const june = picks.find((p) => p.entryMd >= '06-01' && p.entryMd < p.exitMd && p.exitMd <= '06-30');
  assert.ok(june, 'a June window');
  assert.deepEqual([june.direction, june.up, june.n], ['short', 5, 6]);
  assert.ok(june.avg < 0, 'the short side of a rising average');
  const yearEnd = picks.find((p) => p.entryMd > p.exitMd);
  assert.ok(yearEnd, 'a window across the year end');
  assert.deepEqual([yearEnd.direction, yearEnd.up, yearEnd.n], ['long', 5, 5]);
});

test('month-days: 29 February in a common year, day-of-year labels, bad input', () => {
  assert.equal(dateIn(2021, '02-29'), '2021-02-28');
  assert.equal(dateIn(2024, '02-29'), '2024-02-29');
  assert.deepEqual([0, 58, 59, 364, 365].map(mdOfDoy), ['01-01', '02-28', '03-01', '12-31', '01-01']);
  for (const bad of [['04-31', '05-01'], ['3-1', '03-10'], ['03-01', '13-01']]) assert.throws(() => windowMoves(MARCH, ...bad), /MM-DD/);
});

test('year paths: indexed to 100, filled forward, partial, 29 February skipped, detrended', () => {
  const p = yearPath(L([['2021-01-04', 50], ['2021-01-06', 60]]));
  assert.deepEqual(p.slice(0, 7), [100, 100, 100, 100, 100, 120, 120]);
  assert.equal(p[364], 120);
  const part = yearPath(L([['2021-01-04', 50], ['2021-01-06', 60]]), { partial: true });
  assert.equal(part[5], 120); assert.equal(part[6], null);
  const leap = yearPath(L([['2020-02-28', 100], ['2020-02-29', 150], ['2020-03-01', 120]]));
  assert.deepEqual([leap[57], leap[58], leap[59]], [100, 100, 120]);
  // A year on a straight line is flat at 100 once its trend is removed; the wiggle around the line stays.
  const line = yearPath(L([['2021-01-01', 100], ['2021-01-11', 110], ['2021-01-21', 120]]), { detrend: true });
  for (const d of [0, 5, 10, 20, 364]) near(line[d], 100, `detrended day ${d}`);
  const bent = yearPath(L([['2021-01-01', 100], ['2021-01-11', 115], ['2021-01-21', 120]]), { detrend: true });
  // Least-squares slope 1 a day: 115 - 10 on day 10, 120 - 20 on day 20.
  [100, 105, 100].forEach((v, i) => near(bent[i * 10], v, `bent day ${i * 10}`));
});

test('spread band: min, quartiles and max per day', () => {
  const band = spreadBand([104, 100, 112, 108].map((v) => new Array(365).fill(v)));
  for (const d of [0, 200, 364]) assert.deepEqual([band.min[d], band.q25[d], band.q75[d], band.max[d]], [100, 103, 109, 112]);
});

// Every calendar day a session: flat, +20 % through April, -1/6 through October.
function seasonalYears(first, last) {
  const out = [];
  let level = 100;
  for (let t = Date.UTC(first, 0, 1); t <= Date.UTC(last, 11, 31); t += 86400000) {
    const date = new Date(t).toISOString().slice(0, 10), md = date.slice(5);
    if (md > '04-01' && md <= '05-01') level *= 1.2 ** (1 / 30);
    if (md > '10-01' && md <= '10-31') level *= (1 / 1.2) ** (1 / 30);
    out.push({ date, close: level });
  }
  return out;
}

test('leaving a year out of the averages equals a history without that year', () => {
  const hist = seasonalYears(2012, 2021).map((b) => ({ ...b, close: b.close * (b.date.startsWith('2016') ? 1 + Number(b.date.slice(8)) / 100 : 1) }));
  const without = hist.filter((b) => !b.date.startsWith('2016'));
  const a = seasonalCurves(hist, { exclude: new Set([2016]) }), b = seasonalCurves(without);
  assert.deepEqual(a.map((c) => [c.label, c.years]), [['5y', 5], ['10y', 9], ['15y', 9], ['All', 9]]);
  assert.deepEqual(a.map((c) => c.curve), b.map((c) => c.curve));
  assert.notDeepEqual(seasonalCurves(hist)[1].curve, a[1].curve);
});

test('strongest windows: the April rise long, the October fall short, no overlap', () => {
  const levels = seasonalYears(2014, 2021).map((b) => ({ date: b.date, level: b.close }));
  const picks = strongestWindows(levels, { count: 3 });
  assert.deepEqual(picks.slice(0, 2).map((w) => [w.entryMd, w.exitMd, w.direction, w.n, w.share]),
    [['04-01', '05-01', 'long', 8, 1], ['10-01', '10-31', 'short', 8, 1]]);
  near(picks[0].avg, 20, 'April rise');
  near(picks[1].avg, 100 / 6, 'October fall as a short');
});

// Weekday closes of one contract from `from` to `to` (ISO days), `f(i)` the i-th close.
function contract(year, month, from, to, f, contractName = `ZC${'FGHJKMNQUVXZ'[month - 1]}${String(year).slice(2)}`) {
  const dates = [], closes = [];
  for (let t = Date.parse(`${from}T00:00:00Z`), i = 0; t <= Date.parse(`${to}T00:00:00Z`); t += 86400000) {
    if ([0, 6].includes(new Date(t).getUTCDay())) continue;
    dates.push(new Date(t).toISOString().slice(0, 10)); closes.push(f(i++));
  }
  return { year, contract: contractName, delivery_month: `${year}-${String(month).padStart(2, '0')}`, dates, closes };
}

test('contract years of a delivery month: the twelve months up to delivery, complete, usable', () => {
  const CASES = [
    // March contracts run April to March: bars before April of the year before are dropped.
    { name: 'March', answer: { years: [contract(2021, 3, '2020-01-06', '2021-03-15', () => 50), contract(2022, 3, '2021-04-01', '2021-12-01', () => 60)] },
      want: [[2021, '2020-04-01', '2021-03-31', 90, '2020-04-01', true, true], [2022, '2021-04-01', '2022-03-31', 90, '2021-04-01', false, false]] },
    // December: the calendar year; a late start or a hole spoils a year, null and zero closes are
    // skipped, the contract holding the newest bar still trades.
    { name: 'December', answer: { years: [
      contract(2019, 12, '2019-06-03', '2019-12-13', () => 10),
      { ...contract(2020, 12, '2020-01-02', '2020-12-14', () => 10), closes: contract(2020, 12, '2020-01-02', '2020-12-14', (i) => (i === 0 ? null : i === 1 ? 0 : 10)).closes },
      (() => { const c = contract(2021, 12, '2021-01-04', '2021-12-14', () => 10); const k = c.dates.indexOf('2021-05-03'); c.dates.splice(k, 20); c.closes.splice(k, 20); return c; })(),
      contract(2022, 12, '2022-01-03', '2022-12-30', () => 10)] },
      want: [[2019, '2019-01-01', '2019-12-31', 0, '2019-06-03', true, false], [2020, '2020-01-01', '2020-12-31', 0, '2020-01-06', true, true],
        [2021, '2021-01-01', '2021-12-31', 0, '2021-01-04', true, false], [2022, '2022-01-01', '2022-12-31', 0, '2022-01-03', false, false]] },
    { name: 'nothing archived', answer: { market: 'corn', month: 'Z', years: [] }, want: [] },
    { name: 'no answer', answer: null, want: [] },
  ];
  for (const c of CASES) {
    const got = contractYears(c.answer).map((y) => [y.year, y.from, y.to, y.start, y.rows[0].date, y.complete, y.usable]);
    assert.deepEqual(got, c.want, c.name);
  }
});

test('delivery curves: contract years indexed from their own start, left out like calendar years', () => {
  // Three complete March contracts, +10 % from 1 October to the end; the running one is not averaged.
  const years = contractYears({ years: [2019, 2020, 2021, 2022].map((y) => {
    const c = contract(y, 3, `${y - 1}-04-01`, y === 2022 ? '2021-11-30' : `${y}-03-20`, () => 100);
    c.closes = c.dates.map((d) => (d.slice(5) >= '10-01' || d.slice(0, 4) === String(y) ? 110 + (y - 2019) : 100));
    return c;
  }) });
  const curves = deliveryCurves(years);
  assert.deepEqual(curves.map((c) => [c.label, c.years, c.lastFull]), [['5y', 3, 2021], ['10y', 3, 2021], ['15y', 3, 2021], ['All', 3, 2021]]);
  // Index 0 is 1 April; 1 October is day 183 of that contract year.
  near(curves[0].curve[0], 100, 'first day');
  near(curves[0].curve[150], 100, 'summer');
  near(curves[0].curve[250], 100 * (110 + 111 + 112) / 300, 'after the rise');
  const without = deliveryCurves(years, { exclude: new Set([2021]) });
  assert.equal(without[0].years, 2);
  near(without[0].curve[250], 100 * (110 + 111) / 200, 'after the rise without 2021');
});
