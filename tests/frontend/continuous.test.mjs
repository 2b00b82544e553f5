// The continuous-contract exports (frontend/web/continuous.js): the series and the roll table
// as CSV re-read to the API answer's own numbers, negative settles and missing gaps included.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { csvText } from '../../frontend/web/export.js';
import { seriesTable, rollTable, continuousRows, SERIES_COLUMNS, ROLL_COLUMNS } from '../../frontend/web/continuous.js';

const answer = {
  bars: {
    date: ['2020-04-17', '2020-04-20', '2020-04-21'], open: [18.27, -3.1, 20.000000000000004], high: [18.5, 1.1, 21.25],
    low: [17.9, -40.32, 19.8], close: [0.1 + 0.2, -37.63, 10.01], contract: ['CLK20', 'CLK20', 'CLM20'],
    contract_close: [18.27, -37.63, 10.01], contract_volume: [123456, 98765, 0], source: ['contract', 'contract', 'contract'],
  },
  rolls: [{ date: '2020-04-20', from: 'CLK20', to: 'CLM20', from_close: -37.63, to_close: 10.01, gap_points: 47.64, gap_percent: null,
            rule: 'calendar', basis: 'exact', band_percent: null, adjustment: 'difference', detail: 'held, "quoted", and, commas' }],
};

function parse(text) {
  const rows = [];
  let row = [], field = '', quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) { if (c === '"' && text[i + 1] === '"') { field += '"'; i++; } else if (c === '"') quoted = false; else field += c; }
    else if (c === '"') quoted = true;
    else if (c === ',') { row.push(field); field = ''; }
    else if (c === '\n') { row.push(field.replace(/\r$/, '')); rows.push(row); row = []; field = ''; }
    else field += c;
  }
  return rows;
}

test('the series CSV re-reads to the same numbers and labels', () => {
  const t = seriesTable(answer);
  const back = parse(csvText(t.header, t.rows));
  assert.deepEqual(back[0], SERIES_COLUMNS);
  const rows = continuousRows(answer);
  assert.equal(back.length - 1, rows.length);
  back.slice(1).forEach((r, i) => SERIES_COLUMNS.forEach((c, j) => {
    const want = rows[i][c];
    assert.equal(typeof want === 'number' ? Number(r[j]) : r[j], want, `${c} row ${i}`);
  }));
});

test('the roll table CSV keeps missing gaps empty and quotes its text', () => {
  const t = rollTable(answer);
  const back = parse(csvText(t.header, t.rows));
  assert.deepEqual(back[0], ROLL_COLUMNS);
  const r = Object.fromEntries(ROLL_COLUMNS.map((c, j) => [c, back[1][j]]));
  assert.equal(Number(r.from_close), -37.63);
  assert.equal(Number(r.gap_points), 47.64);
  assert.equal(r.gap_percent, '');
  assert.equal(r.detail, 'held, "quoted", and, commas');
});
