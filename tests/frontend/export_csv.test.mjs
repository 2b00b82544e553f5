// CSV text and file names of the dashboard's exports (frontend/web/export.js).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { csvText, fileName } from '../../frontend/web/export.js';

test('CSV fields: quoted when they hold a comma, quote or line break; empty for missing numbers', () => {
  const cases = [
    ['plain', 'plain'], ['a,b', '"a,b"'], ['say "hi"', '"say ""hi"""'], ['two\nlines', '"two\nlines"'],
    [1.25, '1.25'], [-0, '0'], [null, ''], [undefined, ''], [NaN, ''], [Infinity, ''],
  ];
  for (const [v, want] of cases) assert.equal(csvText(['h'], [[v]]), `h\r\n${want}\r\n`, String(v));
  assert.equal(csvText(['a', 'b'], [[1, 'x,y'], [null, 2]]), 'a,b\r\n1,"x,y"\r\n,2\r\n');
});

test('file names say market, chart and date', () => {
  assert.equal(fileName('es_sp500', 'seasonal', 'csv', '2026-12-15'), 'es_sp500_seasonal_2026-12-15.csv');
  assert.equal(fileName('screener', 'Livestock/Dairy', 'csv', '2026-12-15'), 'screener_livestock-dairy_2026-12-15.csv');
  assert.equal(fileName('', 'seasonal-window-12-15-to-01-14', 'csv', '2026-12-15'), 'chart_seasonal-window-12-15-to-01-14_2026-12-15.csv');
});

test('the price CSV writes settled sessions only: a bar grown from a live quote as it settled, a live-only bar not at all', async () => {
  const { panelTable } = await import('../../frontend/web/export.js');
  const series = (kind, data, extra = {}) => ({ kind, scale: 'right', name: null, ...extra, api: { options: () => ({}), data: () => data } });
  const chart = { timeScale: () => ({ getVisibleRange: () => null }) };
  const candles = [{ time: '2026-12-14', open: 1, high: 2, low: 0.5, close: 1.5 }, { time: '2026-12-15', open: 1.5, high: 3, low: 1, close: 2.9 }];
  const panel = { chart, series: [series('Candlestick', candles), series('Histogram', [{ time: '2026-12-14', value: 10 }], { scale: 'vol' })] };
  // A new daily bar from the live quote: left out.
  panel.unsettled = { time: '2026-12-15', settled: null };
  assert.deepEqual(panelTable(panel).rows, [['2026-12-14', 1, 2, 0.5, 1.5, 10]]);
  // A weekly bar the quote grew: written as it settled.
  panel.unsettled = { time: '2026-12-15', settled: { time: '2026-12-15', open: 1.5, high: 2, low: 1, close: 1.8 } };
  assert.deepEqual(panelTable(panel).rows[1], ['2026-12-15', 1.5, 2, 1, 1.8, undefined]);
  panel.unsettled = null;
  assert.equal(panelTable(panel).rows[1][4], 2.9);
});
