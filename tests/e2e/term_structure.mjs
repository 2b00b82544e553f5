// Browser checks of the forward curve and the spread builder on the market view. Against the
// real launcher (after a simulator refresh): today's curve draws every contract the API lists,
// the comparison toggles and the date picker add curves, and the spread builder draws the API's
// rows for the pair picked. Against fixture data (no archive): both panels show their empty
// state. Neither ever shows "null", "undefined" or "NaN".
import path from 'node:path';

const points = (page, id) => page.getAttribute(`#${id}`, 'data-points').then(Number);
const apiJson = (page, q) => page.evaluate((u) => fetch(u, { cache: 'no-store' }).then((r) => r.json()), `api/${q}`);

async function noBadText(page, check, what) {
  const text = await page.$eval('#term-curve', (n) => n.innerText) + await page.$eval('#spread-builder', (n) => n.innerText);
  check(!/\bnull\b|\bundefined\b|\bNaN\b/.test(text), `${what}: panel text shows null/undefined/NaN: ${text.slice(0, 200)}`);
}

export async function checkTermStructure(page, { served, cfg, check, log, openMarket, setStep, out }) {
  setStep('term-structure');
  await page.evaluate(() => { for (const k of Object.keys(localStorage)) if (k.startsWith('orvanta.curve') || k.startsWith('orvanta.spreadPair')) localStorage.removeItem(k); });
  const keys = Object.keys(cfg.index);
  const key = keys.includes('gold') ? 'gold' : keys[0];
  await openMarket(page, key, cfg.dataVersion);
  await page.waitForSelector('#term-curve:not([data-state="loading"])', { timeout: 30000 });
  const state = await page.getAttribute('#term-curve', 'data-state');

  if (!served.real) {
    check(state === 'empty', `${key}: fixture curve state ${state}, not empty`);
    check(await page.isVisible('#chart-curve .empty-state'), `${key}: no empty state on the curve without an archive`);
    check(await page.isVisible('#chart-contract-spread .empty-state'), `${key}: no empty state on the spread builder without an archive`);
    await noBadText(page, check, key);
    log(`term structure: empty states on ${key} without an archive`);
    return;
  }

  const api = await apiJson(page, `curve?market=${key}`);
  check(state === 'ready', `${key}: curve state ${state}`);
  check(api.contracts.length >= 2, `${key}: API lists ${api.contracts.length} contracts`);
  const rows = await page.$$eval('#term-curve .curve-table:not(#curve-asof-table) tbody tr[data-contract]', (trs) => trs.map((t) => t.dataset.contract));
  check(JSON.stringify(rows) === JSON.stringify(api.contracts.map((c) => c.contract)), `${key}: table ${rows} vs API ${api.contracts.map((c) => c.contract)}`);
  check(await page.getAttribute('#term-curve', 'data-date') === api.date, `${key}: curve date differs from the API's ${api.date}`);
  const base = await points(page, 'chart-curve');
  const overlays = Number(await page.getAttribute('#term-curve', 'data-overlays'));
  check(base > api.contracts.length - 1, `${key}: curve drew ${base} points for ${api.contracts.length} contracts`);

  // 1 week ago on: one more curve.
  await page.click('#term-curve label[data-ago="1W"] input');
  await page.waitForFunction((n) => Number(document.querySelector('#term-curve').dataset.overlays) === n, overlays + 1, { timeout: 15000 });
  check(await points(page, 'chart-curve') > base, `${key}: the 1-week curve added no points`);
  // A date from the picker adds its curve and a change column to the table.
  const picked = api.contracts.length && api.first_date < api.date ? api.first_date : api.date;
  await page.fill('#curve-date', picked);
  await page.waitForFunction((n) => Number(document.querySelector('#term-curve').dataset.overlays) === n, overlays + 2, { timeout: 15000 });
  check((await page.$$('#term-curve .curve-table:not(#curve-asof-table) thead th')).length === 6, `${key}: no change column after picking ${picked}`);
  await noBadText(page, check, key);
  await page.screenshot({ path: path.join(out, `term-curve-${key}.png`), fullPage: true });

  // Spread builder: the default pair draws, another back contract draws the API's rows.
  await page.waitForSelector('#spread-builder[data-state="ready"]', { timeout: 15000 });
  const front = await page.$eval('#spread-front', (s) => s.value);
  const options = await page.$$eval('#spread-back option', (os) => os.map((o) => o.value));
  const back = options.find((o) => o !== front && o !== (api.contracts[1] || {}).contract) || options.find((o) => o !== front);
  await page.selectOption('#spread-back', back);
  await page.waitForSelector(`#spread-builder[data-state="ready"][data-pair="${front}-${back}"]`, { timeout: 15000 });
  const spread = await apiJson(page, `contract-spread?market=${key}&front=${front}&back=${back}`);
  const drawn = await points(page, 'chart-contract-spread');
  check(drawn === spread.rows.length, `${key}: spread ${front}-${back} drew ${drawn} points, the API has ${spread.rows.length}`);
  if (!drawn) check(await page.isVisible('#chart-contract-spread .empty-state'), `${key}: empty spread without its empty state`);
  await noBadText(page, check, key);
  await page.screenshot({ path: path.join(out, `spread-builder-${key}.png`), fullPage: true });
  log(`term structure checked on ${key}: ${api.contracts.length} contracts on ${api.date}, spread ${front} − ${back} ${drawn} sessions`);
}
