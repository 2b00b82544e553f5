// Position sizing of the market view (frontend/web/sizing.js) against hand-computed figures: the
// tick texts of the contract specs, the average true range over 14 sessions with gaps between
// sessions (a true range reaches back to the previous close), and the contracts a risk buys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseTick, trueRanges, averageTrueRange, sizing } from '../../frontend/web/sizing.js';

const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-9, `${what}: ${a} != ${b}`);

// 15 sessions (high, low, close). True ranges by hand, each against the close before it:
//  1: 2 · 2: 2 · 3: gap up from 102 to a 106-108 session, 108-102 = 6 · 4: 3 (own range)
//  5: gap down from 106 to a 100-101 session, 106-100 = 6 · 6: 102-100 = 2 · 7…13: 2 each
//  14: 104-101 = 3. Sum 38, ATR(14) = 38/14. Own ranges alone would give 29/14.
const BARS = [
  [101, 99, 100], [102, 100, 101], [103, 101, 102], [108, 106, 107], [108, 105, 106], [101, 100, 100.5],
  [102, 100, 101], [102, 100, 101], [102, 100, 101], [102, 100, 101], [102, 100, 101], [102, 100, 101],
  [102, 100, 101], [102, 100, 101], [104, 101, 103],
].map(([high, low, close]) => ({ high, low, close }));

test('tick and money per tick from the specs texts, in the price units of the market', () => {
  const cases = [
    ['$0.01 per bbl = $10.00 per contract', 'USD', 0.01, 10, 1000],
    ['$0.001 per MMBtu = $10.00 per contract', 'USD', 0.001, 10, 10000],
    ['0.25 US cents per bu = $12.50 per contract', 'USc', 0.25, 12.5, 50],
    // Quoted in cents, tick written in dollars.
    ['$0.00025 per lb = $10.00 per contract', 'USc', 0.025, 10, 400],
    ['1/32 of a point = $31.25 per contract', 'USD', 1 / 32, 31.25, 1000],
    ['1/128 of a point = $7.8125 per contract', 'USD', 1 / 128, 7.8125, 1000],
    ['0.0000005 = $6.25 per contract', 'USD', 0.0000005, 6.25, 12500000],
    ['$1 per metric ton = $10.00 per contract', 'USD', 1, 10, 10],
    ['1 index pt = $5.00 per contract', 'USD', 1, 5, 5],
  ];
  for (const [text, ccy, tick, value, point] of cases) {
    const t = parseTick(text, ccy);
    assert.ok(t, text);
    near(t.tick, tick, `${text} tick`); near(t.tickValue, value, `${text} value`); near(t.pointValue, point, `${text} point value`);
  }
  for (const bad of ['', 'n/a', '$0.01 per bbl', undefined]) assert.equal(parseTick(bad, 'USD'), null, String(bad));
});

test('ATR(14): true ranges include the gap from the previous close; only the last 14 count', () => {
  assert.deepEqual(trueRanges(BARS), [2, 2, 6, 3, 6, 2, 2, 2, 2, 2, 2, 2, 2, 3]);
  near(averageTrueRange(BARS, 14), 38 / 14, 'ATR');
  // An older session with a wild gap before the window changes nothing.
  near(averageTrueRange([{ high: 500, low: 400, close: 450 }, ...BARS], 14), 38 / 14, 'ATR with an older bar');
  assert.equal(averageTrueRange(BARS.slice(1), 14), null, '14 bars give no ATR(14)');
});

test('sizing: notional, ATR in ticks and money, contracts for a risk at 2 ATR', () => {
  const spec = parseTick('0.25 US cents per bu = $12.50 per contract', 'USc');   // 50 per point
  const s = sizing(BARS, spec, { risk: 1000, multiple: 2 });
  near(s.notional, 103 * 50, 'notional');
  near(s.atrTicks, (38 / 14) / 0.25, 'ATR ticks');
  near(s.atrMoney, (38 / 14) * 50, 'ATR money');
  near(s.perContract, (38 / 14) * 100, 'risk per contract at 2 ATR');
  assert.equal(s.contracts, 3);   // 1000 / 271.43 = 3.68
  assert.equal(sizing(BARS, spec, { risk: 200, multiple: 2 }).contracts, 0, 'less than one contract');
  assert.equal(sizing(BARS, spec, { risk: (38 / 14) * 100 * 4, multiple: 2 }).contracts, 4, 'exactly four');
  assert.equal(sizing(BARS, spec, {}).contracts, null, 'no risk typed');
  const none = sizing(BARS.slice(0, 5), null, { risk: 1000 });
  assert.equal(none.notional, null); assert.equal(none.atr, null); assert.equal(none.contracts, null);
});
