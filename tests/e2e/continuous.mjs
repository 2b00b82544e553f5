// Browser checks of the continuous-contract view of the price chart. Against the real launcher
// (after a simulator refresh): the toggle on the price chart replaces Yahoo's =F chart with the
// continuous series the API answers, the roll table lists the API's rolls, a different rule or
// adjustment asks again, the series CSV re-reads to the API's numbers, and the way back shows the
// =F chart again. Against fixture data: the view says it is unavailable, never "NaN"/"undefined".
import fs from 'node:fs';
import path from 'node:path';

const apiJson = (page, q) => page.evaluate((u) => fetch(u, { cache: 'no-store' }).then((r) => r.json()), `api/${q}`);

async function download(page, selector) {
  const [d] = await Promise.all([page.waitForEvent('download', { timeout: 15000 }), page.click(selector)]);
  return { name: d.suggestedFilename(), text: fs.readFileSync(await d.path(), 'utf8') };
}

export async function checkContinuous(page, { served, cfg, check, log, openMarket, out, setStep }) {
  setStep('continuous');
  const keys = Object.keys(cfg.index);
  const key = keys.includes('wti_crude') ? 'wti_crude' : keys[0];
  await openMarket(page, key, cfg.dataVersion);
  const toggle = '#chart-main [data-series="continuous"]';
  if (!check(await page.$(toggle), `${key}: no continuous toggle on the price chart`)) return;
  if (await page.isDisabled(toggle)) {
    check(!served.real, `${key}: the continuous toggle is disabled against the real launcher`);
    log('continuous: toggle disabled without the API');
    return;
  }
  await page.click(toggle);
  await page.waitForSelector('#continuous-view:not([hidden]):not([data-state="loading"]):not([data-state="idle"])', { timeout: 30000 });
  check(await page.isHidden('#chart-main'), `${key}: the =F chart still shows in continuous mode`);
  const text = await page.$eval('#continuous-view', (n) => n.innerText);
  check(!/\bundefined\b|\bNaN\b/.test(text), `${key}: continuous view shows undefined/NaN: ${text.slice(0, 200)}`);
  const state = await page.getAttribute('#continuous-view', 'data-state');

  if (!served.real) {
    check(state === 'error' || state === 'ready', `${key}: fixture continuous state ${state}`);
    await page.click('#chart-continuous [data-series="yahoo"]');
    check(await page.isVisible('#chart-main'), `${key}: the =F chart did not come back`);
    log(`continuous: ${state} on ${key} without an archive`);
    return;
  }

  check(state === 'ready', `${key}: continuous state ${state}`);
  const api = await apiJson(page, `continuous?market=${key}&rule=calendar&adjust=ratio&depth=1`);
  const points = Number(await page.getAttribute('#chart-continuous', 'data-points'));
  check(points === api.bars.date.length && points > 0, `${key}: chart drew ${points} bars, API has ${api.bars.date.length}`);
  const rows = await page.$$eval('#continuous-rolls .roll-table tbody tr', (trs) => trs.map((t) => t.dataset.date));
  check(rows.length === api.rolls.length && rows.length > 0, `${key}: roll table has ${rows.length} rows, API ${api.rolls.length}`);
  check(JSON.stringify(rows) === JSON.stringify(api.rolls.map((r) => r.date).reverse()), `${key}: roll table dates differ from the API's`);
  await page.screenshot({ path: path.join(out, `continuous-${key}.png`), fullPage: true });

  // The series CSV re-reads to the API's numbers.
  const csv = await download(page, '#continuous-series-csv');
  const lines = csv.text.trim().split(/\r\n/);
  const head = lines[0].split(',');
  check(head.join(',') === 'date,open,high,low,close,contract,contract_close,contract_volume,source', `series CSV header ${lines[0]}`);
  check(lines.length - 1 === api.bars.date.length, `series CSV has ${lines.length - 1} rows, API ${api.bars.date.length}`);
  let same = true;
  for (let i = 1; i < lines.length && same; i++) {
    const f = lines[i].split(',');
    const j = i - 1;
    same = f[0] === api.bars.date[j] && ['open', 'high', 'low', 'close', 'contract_close', 'contract_volume']
      .every((c) => Number(f[head.indexOf(c)]) === api.bars[c][j]) && f[5] === api.bars.contract[j] && f[8] === api.bars.source[j];
    if (!same) check(false, `series CSV row ${i} differs from the API: ${lines[i]}`);
  }

  // Another rule and adjustment ask again and draw the new answer.
  await page.selectOption('#continuous-adjust', 'difference');
  await page.waitForSelector('#continuous-view[data-state="ready"]', { timeout: 30000 });
  const diff = await apiJson(page, `continuous?market=${key}&rule=calendar&adjust=difference&depth=1`);
  const last = await page.$eval('#continuous-rolls .roll-table tbody tr td:last-child', (td) => td.textContent);
  check(diff.rolls.length === 0 || last === diff.rolls[diff.rolls.length - 1].adjustment, `${key}: difference table shows ${last}`);

  await page.click('#chart-continuous [data-series="yahoo"]');
  check(await page.isVisible('#chart-main') && await page.isHidden('#continuous-view'), `${key}: the =F chart did not come back`);
  log(`continuous: ${key} ${points} bars, ${rows.length} rolls, CSV re-read`);
}
