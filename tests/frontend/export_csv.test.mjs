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
