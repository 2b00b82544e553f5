// The forward curve's arithmetic (frontend/web/curve_math.js): contracts of the delivery cycle
// missing between the curve's contracts, and the curve CSV with contracts, curve dates and prices
// in the market's decimals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { contractMonth, missingContracts, curveTable, CONTRACT_MONTHS } from '../../frontend/web/curve_math.js';

const C = (contract, expiry, close) => ({ contract, expiry, close });

test('missing contracts: the cycle learnt from the symbols at hand, the gaps placed between their neighbours', () => {
  assert.deepEqual(contractMonth('ZBZ26.CBT'), { root: 'ZB', code: 'Z', month: 12, year: 2026, index: 2026 * 12 + 11 });
  assert.equal(contractMonth('GC'), null);
  // Monthly natural gas without M27 and U27.
  const ng = [C('NGK27', '2027-04-28', 3.0), C('NGN27', '2027-06-28', 3.4), C('NGQ27', '2027-07-28', 3.5), C('NGV27', '2027-09-28', 3.3)];
  const gaps = missingContracts(ng, ['NGF27', 'NGG27', 'NGH27', 'NGJ27', 'NGM26', 'NGU26', 'NGX26', 'NGZ26']);
  assert.deepEqual(gaps.map((g) => [g.contract, g.expiry, g.after, g.before]), [['NGM27', '2027-05-28', 'NGK27', 'NGN27'], ['NGU27', '2027-08-28', 'NGQ27', 'NGV27']]);
  // On the straight line between the neighbours: May 28 is 30 of 61 days from Apr 28 to Jun 28.
  assert.ok(Math.abs(gaps[0].value - (3.0 + 0.4 * 30 / 61)) < 1e-12);
  // Gold's even months: Z27 missing between V27 and G28; the odd months are not a gap.
  const gc = [C('GCQ27', '2027-08-27', 2400), C('GCV27', '2027-10-27', 2410), C('GCG28', '2028-02-24', 2430)];
  assert.deepEqual(missingContracts(gc, ['GCZ26', 'GCG27', 'GCJ27', 'GCM27']).map((g) => g.contract), ['GCZ27']);
  // Nothing known beyond the curve itself: no month is taken for missing.
  assert.deepEqual(missingContracts(gc, []).map((g) => g.contract), []);
  // The market's own months win over what the symbols show: monthly gas never archived in
  // September still misses U27.
  assert.deepEqual(missingContracts(ng, ['NGM26'], CONTRACT_MONTHS.natural_gas).map((g) => g.contract), ['NGM27', 'NGU27']);
  assert.deepEqual(missingContracts(ng, [], CONTRACT_MONTHS.natural_gas).map((g) => g.contract), ['NGM27', 'NGU27']);
});

test('curve CSV: contract and expiry per row, settle and bar date per curve date, prices in the market decimals', () => {
  const today = { date: '2026-12-15', contracts: [{ contract: 'GCG27', expiry: '2027-02-24', close: 2115.6001, bar_date: '2026-12-15' }, { contract: 'GCJ27', expiry: '2027-04-28', close: 2130, bar_date: '2026-12-14' }] };
  const then = { date: '2026-06-15', contracts: [{ contract: 'GCQ26', expiry: '2026-08-27', close: 2001.25, bar_date: '2026-06-15' }, { contract: 'GCG27', expiry: '2027-02-24', close: 2050.04, bar_date: '2026-06-12' }] };
  const t = curveTable([today, then], 1);
  assert.deepEqual(t.header, ['expiry', 'contract', 'settle 2026-12-15', 'settled on 2026-12-15', 'settle 2026-06-15', 'settled on 2026-06-15']);
  assert.deepEqual(t.rows, [
    ['2026-08-27', 'GCQ26', null, null, '2001.3', '2026-06-15'],
    ['2027-02-24', 'GCG27', '2115.6', '2026-12-15', '2050.0', '2026-06-12'],
    ['2027-04-28', 'GCJ27', '2130.0', '2026-12-14', null, null],
  ]);
  // Treasuries in 1/128: seven decimals write every price exactly.
  assert.equal(curveTable([{ date: 'd', contracts: [{ contract: 'ZFH27', expiry: '2027-03-31', close: 108.0078125 }] }], 4, 128).rows[0][2], '108.0078125');
});
