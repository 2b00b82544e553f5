// The dashboard as a trader reads it, details: the forward curve's table for a date picked lists
// the contracts drawn for that date with their bar dates, its CSV names contracts and curve dates
// in the market's decimals, contracts missing from the curve are marked there and in the quality
// card, one days-to-expiry count in the calendar and the curve; the sizing card; the sidebar's 3/3
// mark at 1280 px; nothing wider than a 390 px screen outside a table's own scroll region; the
// keyboard focus on the market heading after Enter, and the skip link; an unknown market in the
// address.
import fs from 'node:fs';
import path from 'node:path';

const apiJson = (page, q) => page.evaluate((u) => fetch(u, { cache: 'no-store' }).then((r) => r.json()), `api/${q}`);
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// Elements of the view reaching beyond the window's right edge that do not sit inside a scroll
// region of their own (an ancestor scrolling sideways), and the page's own width.
async function sideways(page) {
  return page.evaluate(() => {
    const out = [], w = window.innerWidth;
    for (const n of document.querySelectorAll('body *')) {
      if (!n.getClientRects().length || n.closest('[hidden], .modal-back, .skip-link')) continue;
      const r = n.getBoundingClientRect();
      if (r.right <= w + 1 || r.width === 0) continue;
      let box = n.parentElement, inRegion = false;
      while (box && box !== document.body) {
        const s = getComputedStyle(box).overflowX;
        if ((s === 'auto' || s === 'scroll') && box.getBoundingClientRect().right <= w + 1) { inRegion = true; break; }
        box = box.parentElement;
      }
      if (!inRegion) out.push(`${n.tagName.toLowerCase()}${n.id ? '#' + n.id : ''}.${String(n.className).split(' ')[0]} ends at ${Math.round(r.right)}`);
    }
    return { over: out.slice(0, 5), count: out.length, page: document.documentElement.scrollWidth };
  });
}

export async function checkTraderDetails(page, { served, cfg, check, log, openMarket, setStep, out }) {
  const keys = Object.keys(cfg.index);
  const t0 = Date.now();
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.route('**/api/live-quote**', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{"quotes": {}}' }));

  // ---- forward curve: as-of table, CSV, gaps, days to expiry ----
  const curveKey = keys.includes('natural_gas') ? 'natural_gas' : keys[0];
  if (served.real) {
    setStep('curve-as-of');
    await page.evaluate(() => { for (const k of Object.keys(localStorage)) if (k.startsWith('orvanta.curve')) localStorage.removeItem(k); });
    await openMarket(page, curveKey, cfg.dataVersion);
    await page.waitForSelector('#term-curve[data-state="ready"]', { timeout: 30000 });
    const latest = await apiJson(page, `curve?market=${curveKey}`);
    // A date some months back, inside the archive.
    const back = new Date(Date.parse(`${latest.last_date}T00:00:00Z`) - 182 * 86400000).toISOString().slice(0, 10);
    const picked = back > latest.first_date ? back : latest.first_date;
    await page.fill('#curve-date', picked);
    await page.waitForSelector('#curve-asof-table tbody tr', { timeout: 15000 });
    const asOf = await apiJson(page, `curve?market=${curveKey}&date=${picked}`);
    const drawn = asOf.contracts.filter((c) => c.expiry && typeof c.close === 'number');
    const rows = await page.$$eval('#curve-asof-table tbody tr', (trs) => trs.map((t) => ({ c: t.dataset.contract, bar: t.querySelector('[data-bar-date]').dataset.barDate })));
    check(JSON.stringify(rows.map((r) => r.c)) === JSON.stringify(drawn.map((c) => c.contract)),
      `${curveKey} as of ${picked}: table lists ${rows.map((r) => r.c).join(' ')}, the curve drawn ${drawn.map((c) => c.contract).join(' ')}`);
    check(rows.every((r, i) => drawn[i] && r.bar === drawn[i].bar_date), `${curveKey} as of ${picked}: bar dates ${rows.map((r) => r.bar).join(' ')}`);

    // The CSV: contract symbols and curve dates in the header and rows, prices in the market's decimals.
    setStep('curve-csv');
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: 10000 }), page.click('#chart-curve .export-csv')]);
    const csv = fs.readFileSync(await download.path(), 'utf8').trim().split(/\r\n/).map((l) => l.split(','));
    const [head, ...body] = csv;
    check(head[0] === 'expiry' && head[1] === 'contract' && head.includes(`settle ${latest.date}`) && head.includes(`settle ${asOf.date}`),
      `${curveKey} curve CSV header: ${head.join(',')}`);
    const symbols = new Set(body.map((r) => r[1]));
    check([...latest.contracts, ...drawn].every((c) => symbols.has(c.contract)), `${curveKey} curve CSV contracts ${[...symbols].join(' ')}`);
    const dec = (await apiJson(page, `market?key=${curveKey}&part=head`)).market.tick_decimals;
    const prices = body.flatMap((r) => r.filter((_, i) => head[i].startsWith('settle ') && r[i] !== ''));
    check(prices.length > 0 && prices.every((p) => new RegExp(`^-?\\d+\\.\\d{${dec}}$`).test(p)), `${curveKey} curve CSV prices not in ${dec} decimals: ${prices.slice(0, 4).join(' ')}`);
    await page.screenshot({ path: path.join(out, `curve-as-of-${curveKey}.png`), fullPage: true });

    // Missing contracts: named on the curve, in the table and in the quality card, or "ok".
    setStep('curve-gaps');
    const missing = (await page.getAttribute('#term-curve', 'data-missing') || '').split(' ').filter(Boolean);
    const tableMissing = await page.$$eval('#term-curve tr.curve-missing', (trs) => trs.map((t) => t.dataset.missing));
    const quality = await page.$eval('#quality-card .curve-quality', (n) => n.textContent).catch(() => '');
    check(JSON.stringify(tableMissing) === JSON.stringify(missing), `${curveKey}: table marks ${tableMissing} missing, the curve ${missing}`);
    check(missing.length ? missing.every((m) => quality.includes(m)) && /has gaps/.test(quality) : /ok/.test(quality), `${curveKey}: quality card says "${quality}" with ${missing.join(' ') || 'no'} contracts missing`);
    log(`${curveKey}: as of ${picked} ${rows.length} contracts; missing from today's curve: ${missing.join(' ') || 'none'}`);

    // One days-to-expiry count: the calendar's front contract and its curve row agree.
    setStep('days-to-expiry');
    const cal = await page.evaluate(() => {
      const v = document.querySelector('#calendar-card [data-cal="expiry"]');
      const now = document.querySelector('#calendar-card .kv .v');
      return v && now ? { days: v.dataset.days, sym: now.textContent.split(' ')[0] } : null;
    });
    const curveDays = cal ? await page.$eval(`#term-curve .curve-table tr[data-contract="${cal.sym}"] td[data-days]`, (td) => td.dataset.days).catch(() => null) : null;
    if (cal && curveDays !== null) check(curveDays === cal.days, `${curveKey} ${cal.sym}: ${cal.days} days to expiry in the calendar, ${curveDays} in the curve`);
  }

  // ---- sizing card ----
  setStep('sizing');
  await openMarket(page, keys.includes('corn') ? 'corn' : keys[0], cfg.dataVersion);
  await page.waitForSelector('#sizing-card', { timeout: 15000 });
  if (await page.$('#sizing-risk')) {
    await page.fill('#sizing-risk', '1000');
    const text = await page.textContent('#sizing-card .sizing-line');
    check(/^risking \$1,000 at 2 ATR = \d+ contracts?/.test(text), `sizing line: "${text}"`);
    check(/Notional\$[\d,]+/.test((await page.textContent('#sizing-card .kv')).replace(/\s/g, '')), 'sizing card without a notional value');
    // The card exports its figures, the contracts it shows among them.
    const [download] = await Promise.all([page.waitForEvent('download', { timeout: 10000 }), page.click('#sizing-card .export-csv')]);
    const rows = Object.fromEntries(fs.readFileSync(await download.path(), 'utf8').trim().split(/\r\n/).slice(1).map((l) => l.split(',')));
    check(rows.risk_usd === '1000' && rows.contracts === await page.getAttribute('#sizing-card', 'data-contracts') && Number(rows.atr_usd) > 0,
      `sizing CSV: ${JSON.stringify(rows)}`);
    await openMarket(page, keys.find((k) => k !== 'corn') || keys[0], cfg.dataVersion);
    const kept = await page.$eval('#sizing-risk', (i) => i.value).catch(() => null);
    check(kept === null || kept === '1000', `the risk typed is not kept in the browser: "${kept}"`);
    await page.evaluate(() => localStorage.removeItem('orvanta.sizingRisk'));
  }

  // ---- sidebar 3/3 mark at 1280 px ----
  setStep('sidebar-3-3');
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.fill('#market-filter', '');
  let screener = [];
  try { screener = JSON.parse(fs.readFileSync(path.join(served.dataDir, 'screener.json'), 'utf8')); } catch { /* none */ }
  const setups = screener.filter((r) => r && Math.abs(r.score) === 3).map((r) => r.key);
  for (const head of await page.$$('#market-nav .cat-head[aria-expanded="false"]')) await head.click();
  const marks = await page.evaluate((list) => list.map((key) => {
    const a = document.querySelector(`.mkt-link[data-key="${key}"]`), m = a && a.querySelector('.s33');
    if (!m) return `${key}: no mark`;
    const r = m.getBoundingClientRect(), box = a.getBoundingClientRect(), nav = document.querySelector('#market-nav').getBoundingClientRect();
    if (!r.width || r.right > box.right + 0.5 || r.right > nav.right + 0.5) return `${key}: mark cut off (${Math.round(r.right)} > ${Math.round(Math.min(box.right, nav.right))})`;
    if (!/3\/3 (bullish|bearish)/.test(m.getAttribute('aria-label') || '')) return `${key}: mark not read out`;
    return null;
  }).filter(Boolean), setups);
  check(marks.length === 0, `sidebar 3/3 marks at 1280 px: ${marks.join(' | ')}`);

  // ---- 390 px: nothing scrolls sideways but a table's own region ----
  setStep('widths-390-views');
  await page.setViewportSize({ width: 390, height: 844 });
  const views = [...new Set([keys[0], curveKey])].map((k) => [`#/m/${k}`, () => openMarket(page, k, cfg.dataVersion)])
    .concat([['#/screener', 'screener'], ['#/fx', 'fx']].map(([h, kind]) => [h, async () => {
      await page.evaluate((x) => { location.hash = x; }, h);
      await page.waitForSelector(`#view[data-ready^="${kind}:"]`);
    }]));
  for (const [hash, open] of views) {
    await open();
    await frames(page);
    const s = await sideways(page);
    check(s.page <= 391 && !s.count, `${hash} at 390 px: page ${s.page} px wide; ${s.count} element(s) beyond the screen: ${s.over.join(' | ')}`);
  }
  await page.screenshot({ path: path.join(out, 'trader-390-fx.png'), fullPage: true });
  await page.setViewportSize({ width: 1440, height: 900 });

  // ---- keyboard: Enter opens a market and puts the focus on its heading; the skip link ----
  setStep('focus');
  const target = keys.includes('gold') ? 'gold' : keys[1];
  await page.focus('#market-filter');
  await page.fill('#market-filter', cfg.index[target].display_name);
  await page.keyboard.press('Enter');
  await page.waitForSelector(`#view[data-ready="m:${target}:${cfg.dataVersion}"]`, { timeout: 30000 });
  const focused = await page.evaluate(() => ({ id: document.activeElement && document.activeElement.id, text: document.activeElement && document.activeElement.textContent }));
  check(focused.id === 'market-heading' && focused.text === cfg.index[target].display_name, `after Enter the focus is on ${JSON.stringify(focused)}, not the market heading`);
  await page.fill('#market-filter', '');
  // From the top of the page (the body focused), the first Tab stop is the skip link.
  await page.evaluate(() => { document.body.tabIndex = -1; document.body.focus(); document.body.removeAttribute('tabindex'); });
  await page.keyboard.press('Tab');
  const first = await page.evaluate(() => document.activeElement && document.activeElement.id);
  check(first === 'skip-link', `the first Tab stop is ${first}, not the skip link`);
  if (first === 'skip-link') {
    await page.keyboard.press('Enter');
    check(await page.evaluate(() => document.activeElement && document.activeElement.id) === 'market-heading', 'the skip link does not move the focus to the market heading');
  }

  // ---- an unknown market in the address ----
  setStep('unknown-market');
  await page.evaluate(() => { location.hash = '#/m/no_such_market'; });
  await page.waitForSelector('#view[data-ready^="unknown:"]', { timeout: 15000 });
  const unknown = await page.evaluate(() => ({ text: document.querySelector('#unknown-market h1').textContent, links: [...document.querySelectorAll('#unknown-market li a')].map((a) => a.getAttribute('href')) }));
  check(unknown.text === 'No market named “no_such_market”', `unknown market says "${unknown.text}"`);
  check(JSON.stringify(unknown.links) === JSON.stringify(keys.map((k) => `#/m/${k}`)), `unknown market lists ${unknown.links.length} markets, not ${keys.length}`);
  // Opened from the address (a fresh page): nothing is asked for the unknown market.
  const fresh = await page.context().newPage();
  const failed = [];
  fresh.on('response', (r) => { if (r.status() >= 400) failed.push(`${new URL(r.url()).pathname}${new URL(r.url()).search} → ${r.status()}`); });
  await fresh.route('**/api/refresh-status', (r) => r.fulfill({ contentType: 'application/json', body: '{"state": "idle", "running": false}' }));
  await fresh.goto(`${served.url}index.html#/m/no_such_market`);
  await fresh.waitForSelector('#view[data-ready^="unknown:"]', { timeout: 30000 });
  check(!failed.length, `an unknown market in the address asked the server: ${failed.join(' | ')}`);
  await fresh.screenshot({ path: path.join(out, 'unknown-market.png') });
  await fresh.close();
  await openMarket(page, keys[0], cfg.dataVersion);
  await page.unroute('**/api/live-quote**');
  log(`trader details (curve, sizing, 3/3 marks, 390 px, focus, unknown market) in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
}
