// Browser checks of the COT trader groups: the market view's group toggles redraw the net lines,
// the index window switches, the latest-week table lists every group, a market without groups
// says so, and the screener's COT index column appears on request. Also writes the fixture's
// cot_detail.json in the generator's layout.
import fs from 'node:fs';
import path from 'node:path';

const REPORTS = {
  disaggregated: { name: 'Disaggregated Futures Only', groups: [['prod_merc', 'Producer/Merchant', false, true], ['swap', 'Swap Dealers', true, true],
    ['m_money', 'Managed Money', true, true], ['other_rept', 'Other Reportables', true, true], ['nonrept', 'Non-Reportables', false, false]] },
  tff: { name: 'TFF Futures Only', groups: [['dealer', 'Dealer/Intermediary', true, true], ['asset_mgr', 'Asset Manager/Institutional', true, true],
    ['lev_money', 'Leveraged Funds', true, true], ['other_rept', 'Other Reportables', true, true], ['nonrept', 'Non-Reportables', false, false]] },
  legacy: { name: 'Legacy Futures Only', groups: [['comm', 'Commercial', false, true], ['noncomm', 'Non-Commercial', true, true], ['nonrept', 'Non-Reportables', false, false]] },
};
const PHYSICAL = new Set(['Energy', 'Metals', 'Agriculture', 'Softs', 'Livestock/Dairy']);

function indexSeries(net, weeks) {
  return net.map((v, i) => {
    if (v === null || i + 1 < weeks) return null;
    const win = net.slice(i + 1 - weeks, i + 1).filter((x) => x !== null);
    const lo = Math.min(...win), hi = Math.max(...win);
    return hi > lo ? Math.round(((v - lo) / (hi - lo)) * 1000) / 10 : null;
  });
}
const extreme = (v) => (v === null ? null : v >= 90 ? 'high' : v <= 10 ? 'low' : null);

// cot_detail.json for the fixture's markets: each market with a COT series gets its preferred
// report and the legacy one, groups derived from the series.
export function writeCotDetailFixture(ff, byCat, writeAtomic) {
  const reports = {};
  for (const [k, r] of Object.entries(REPORTS)) reports[k] = { name: r.name, groups: r.groups.map(([key, label, spread, traders]) => ({ key, label, spread, traders })) };
  const markets = {};
  for (const [cat, payloads] of byCat) {
    for (const [key, p] of Object.entries(payloads)) {
      const cot = (p.cot_series || []).slice(-260);
      if (!cot.length) continue;
      const primary = PHYSICAL.has(cat) ? 'disaggregated' : 'tff';
      const m = { cftc_code: '000000', primary, reports: {} };
      for (const rk of [primary, 'legacy']) {
        const rep = { dates: cot.map((r) => r.date), oi: cot.map((r) => r.oi), oi_change: cot.map(() => null), traders_total: cot.map(() => 250), groups: {}, latest: { date: cot.at(-1).date, oi: cot.at(-1).oi, groups: {} } };
        REPORTS[rk].groups.forEach(([g, , spread, traders], gi) => {
          const sign = gi % 2 ? -1 : 1;
          const long = cot.map((r) => Math.round(r.cot_long * (0.3 + 0.1 * gi)));
          const short = cot.map((r, j) => Math.round(r.cot_short * (0.3 + 0.1 * gi) + sign * (r.cot_net * 0.2) + j));
          const net = long.map((l, j) => l - short[j]);
          const cols = { long, short };
          if (spread) cols.spread = long.map((l) => Math.round(l * 0.1));
          cols.net = net;
          cols.net_change = net.map((v, j) => (j ? v - net[j - 1] : null));
          cols.pct_long = long.map((l, j) => Math.round((1000 * l) / cot[j].oi) / 10);
          cols.pct_short = short.map((s, j) => Math.round((1000 * s) / cot[j].oi) / 10);
          if (traders) { cols.traders_long = long.map(() => 20 + gi); cols.traders_short = long.map(() => 15 + gi); }
          cols.index_26 = indexSeries(net, 26);
          cols.index_156 = indexSeries(net, 156);
          rep.groups[g] = cols;
          const last = {};
          for (const [c, vals] of Object.entries(cols)) last[c] = vals.at(-1);
          last.extreme_26 = extreme(last.index_26);
          last.extreme_156 = extreme(last.index_156);
          rep.latest.groups[g] = last;
        });
        m.reports[rk] = rep;
      }
      markets[key] = m;
    }
  }
  writeAtomic(path.join(ff, 'cot_detail.json'), JSON.stringify({ reports, index_weeks: [26, 156], extreme: { high: 90, low: 10 }, markets }));
}

const points = (page, id) => page.getAttribute(`#${id}`, 'data-points').then(Number);

export async function checkCotGroups(page, { served, cfg, check, log, openMarket, setStep, out }) {
  setStep('cot-groups');
  let doc = null;
  try { doc = JSON.parse(fs.readFileSync(path.join(served.dataDir, 'cot_detail.json'), 'utf8')); } catch { /* none */ }
  if (!check(doc && doc.markets, 'no cot_detail.json in the data folder')) return;
  await page.evaluate(() => { for (const k of Object.keys(localStorage)) if (k.startsWith('orvanta.cot') || k === 'orvanta.screenerCotIndex') localStorage.removeItem(k); });
  const keys = Object.keys(cfg.index);
  const key = keys.find((k) => doc.markets[k] && Object.keys(doc.markets[k].reports).length > 1) || keys.find((k) => doc.markets[k]);
  if (!check(key, 'no market with trader groups')) return;
  const market = doc.markets[key];
  await openMarket(page, key, cfg.dataVersion);
  await page.waitForSelector('#cot-groups .cot-toggles label[data-group]', { timeout: 15000 });
  const report = await page.getAttribute('#cot-groups .chip.on[data-report]', 'data-report');
  check(report === market.primary, `${key}: report ${report} shown first, not ${market.primary}`);
  const groups = doc.reports[report].groups.map((g) => g.key);
  const toggles = await page.$$eval('#cot-groups .cot-toggles label[data-group]', (ls) => ls.map((l) => l.dataset.group));
  check(JSON.stringify(toggles) === JSON.stringify(groups), `${key}: toggles ${toggles} for groups ${groups}`);
  check((await page.$$('#cot-latest tbody tr')).length === groups.length, `${key}: latest-week table lacks groups`);
  const weeks = market.reports[report].dates.length;

  // Every toggle adds or removes one group's net line.
  const on = await page.$$eval('#cot-groups .cot-toggles label[data-group] input', (is) => is.filter((i) => i.checked).length);
  const before = await points(page, 'chart-cot-groups');
  check(before === on * weeks, `${key}: ${before} net points for ${on} groups of ${weeks} weeks`);
  const off = await page.$eval('#cot-groups .cot-toggles', (t) => {
    const l = [...t.querySelectorAll('label[data-group]')].find((x) => !x.querySelector('input').checked);
    return l ? l.dataset.group : null;
  });
  if (off) {
    await page.click(`#cot-groups .cot-toggles label[data-group="${off}"] input`);
    await page.waitForSelector(`#cot-groups .cot-toggles label.on[data-group="${off}"]`);
    check(await points(page, 'chart-cot-groups') === before + weeks, `${key}: toggling ${off} on did not add its line`);
  }
  for (const g of groups) {
    const input = await page.$(`#cot-groups .cot-toggles label[data-group="${g}"] input`);
    if (await input.isChecked()) { await input.click(); await page.waitForSelector(`#cot-groups .cot-toggles label[data-group="${g}"]:not(.on)`); }
  }
  check(await points(page, 'chart-cot-groups') === 0, `${key}: net lines left with every group off`);
  check(await page.isVisible('#chart-cot-groups .empty-state'), `${key}: no empty state with every group off`);
  await page.click(`#cot-groups .cot-toggles label[data-group="${groups[0]}"] input`);
  await page.waitForSelector(`#cot-groups .cot-toggles label.on[data-group="${groups[0]}"]`);
  const idx26 = await points(page, 'chart-cot-index');
  const expect26 = market.reports[report].groups[groups[0]].index_26.filter((v) => v !== null).length;
  check(idx26 === expect26, `${key}: index chart has ${idx26} points, the file ${expect26}`);
  await page.click('#cot-groups .chip[data-weeks="156"]');
  await page.waitForSelector('#cot-groups .chip.on[data-weeks="156"]');
  const expect156 = market.reports[report].groups[groups[0]].index_156.filter((v) => v !== null).length;
  check(await points(page, 'chart-cot-index') === expect156, `${key}: 156-week index points differ from the file`);
  const other = Object.keys(market.reports).find((r) => r !== report);
  if (other) {
    await page.click(`#cot-groups .chip[data-report="${other}"]`);
    await page.waitForSelector(`#cot-groups .chip.on[data-report="${other}"]`);
    const t = await page.$$eval('#cot-groups .cot-toggles label[data-group]', (ls) => ls.map((l) => l.dataset.group));
    check(JSON.stringify(t) === JSON.stringify(doc.reports[other].groups.map((g) => g.key)), `${key}: ${other} toggles ${t}`);
  }
  await page.screenshot({ path: path.join(out, `cot-groups-${key}.png`), fullPage: true });

  const bare = keys.find((k) => !doc.markets[k]);
  if (bare) {
    await openMarket(page, bare, cfg.dataVersion);
    await page.waitForSelector('#cot-groups[data-reports="0"]', { timeout: 15000 });
  }

  setStep('screener-cot-index');
  await page.evaluate(() => { location.hash = '#/screener'; });
  await page.waitForSelector('#view[data-ready^="screener:"]');
  await page.click('#toggle-cot-index input');
  await page.waitForSelector('#screener-table th[data-key="cot_index"]');
  const cells = (await page.$$('#screener-table tbody td.cot-idx')).length;
  const rows = (await page.$$('#screener-table tbody tr')).length;
  check(cells === rows && rows > 0, `screener COT index column: ${cells} cells for ${rows} rows`);
  await page.click('#toggle-cot-index input');
  await page.waitForSelector('#screener-table th[data-key="cot_index"]', { state: 'detached' });
  await page.evaluate(() => { location.hash = ''; });
  // Leave only once the page has moved off the screener, so the next step's screener is its own.
  await page.waitForSelector('#view[data-ready^="m:"]', { timeout: 30000 });
  log(`COT groups checked on ${key} (${groups.length} groups, ${weeks} weeks)`);
}
