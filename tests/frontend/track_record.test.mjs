// The words and numbers of the signal track record (frontend/web/track_record.js).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { shareWords, intervalWords, historySortValue, statsOf, daysTable, signed, todayOf, todayStats, lastDayIn, isoOfTime } from '../../frontend/web/track_record.js';

const doc = { min_episodes: 8, markets: { corn: { stats: { score: {
  2: { days: 40, episodes: 12, judged: 11, paid: 7, share: 0.6364, low: 0.3851, high: 0.8296, median_move: 1.24, note: null },
  '-1': { days: 9, episodes: 3, judged: 3, paid: 1, share: null, low: null, high: null, median_move: -0.5, note: 'too few cases' },
  0: { days: 30, episodes: 9, judged: 9, paid: 0, share: null, median_move: 0.1, note: null },
  1: { days: 0, episodes: 0, judged: 0, paid: 0, share: null, note: null },
} }, days: [['2026-03-02', 2, 0.5, 1.25, null]], today: { date: '2026-03-02', score: 2, missing: [] } },
  wheat: { stats: { score: {} }, days: [], today: { date: '2026-03-02', seasonal: 'bullish', cot_hedge: null, structure: null, score: null,
    missing: ['cot_hedge', 'structure'] } } } };

test('share words: a share with its count, "too few cases", no direction, nothing yet', () => {
  const cases = [[2, '64% of 11'], [-1, 'too few cases'], [0, 'no direction'], [1, 'no cases yet'], [3, 'no cases yet']];
  for (const [score, want] of cases) assert.equal(shareWords(statsOf(doc, 'corn', 'score', score)), want, String(score));
  assert.equal(intervalWords(statsOf(doc, 'corn', 'score', 2)), '39%–83%');
  assert.equal(intervalWords(statsOf(doc, 'corn', 'score', -1)), '');
});

test('history sorting puts markets without a share last; a missing file, market or score of today reads as none', () => {
  // The record's own score of today decides, not the screener row's (which counts a missing signal as 0).
  assert.equal(historySortValue(doc, { key: 'corn', score: -1 }), 0.6364);
  assert.equal(historySortValue(doc, { key: 'wheat', score: 0 }), -1);
  assert.equal(historySortValue(null, { key: 'corn', score: 2 }), -1);
  assert.equal(historySortValue(doc, { key: 'gold', score: 2 }), -1);
});

test('a today without a score says which signals are missing and looks up nothing', () => {
  assert.equal(todayOf(doc, 'wheat').score, null);
  assert.equal(todayOf(doc, 'wheat').why, 'no hedger or structure signal');
  assert.equal(todayStats(doc, 'wheat'), null);
  assert.equal(todayStats(doc, 'corn').judged, 11);
});

test('the strip finds the last scored day inside a candle and reads chart times', () => {
  const days = [['2026-03-02', 1], ['2026-03-04', 2], ['2026-03-09', -1]];
  assert.equal(lastDayIn(days, '2026-03-02', '2026-03-03'), 0);  // a daily candle
  assert.equal(lastDayIn(days, '2026-03-02', '2026-03-09'), 1);  // a weekly one: its last scored day
  assert.equal(lastDayIn(days, '2026-03-05', '2026-03-09'), -1);
  assert.equal(lastDayIn(days, '2026-03-09', null), 2);         // the last candle
  assert.equal(lastDayIn(days, '2026-03-01', '2026-03-02'), -1);
  assert.equal(isoOfTime({ year: 2026, month: 3, day: 9 }), '2026-03-09');
  assert.equal(isoOfTime('2026-03-09'), '2026-03-09');
});

test('the CSV of the scored days keeps missing moves empty', () => {
  const t = daysTable(doc.markets.corn);
  assert.deepEqual(t.header, ['date', 'score', 'move_5_pct', 'move_20_pct', 'move_60_pct']);
  assert.deepEqual(t.rows, [['2026-03-02', 2, 0.5, 1.25, null]]);
  assert.equal(signed(1.25), '+1.3');
  assert.equal(signed(-0.04, 2), '-0.04');
  assert.equal(signed(null), '—');
});
