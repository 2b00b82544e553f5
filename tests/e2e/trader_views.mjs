// The dashboard as a trader reads it, at the widths people use: every market at 1440 and 800 px
// (no "null"/"undefined"/"NaN"/"Invalid Date" and no raw data-file tags on screen, no card wider
// than its box, the price chart opening on its last bar, a contract calendar with days to expiry,
// first notice and next roll), the crowded markets at 1280 px (COT legend on one line, roll
// markers thinned on the quarterly view), the screener at 1280 and 800 px with its last columns
// on screen and names in natural order, the sidebar search, the currency strength rows, and a
// single column at 390 px.
import path from 'node:path';

const FORBIDDEN = /\b(null|undefined|NaN|Invalid Date)\b/;
// Data-file tags that must not reach the screen as they are (they are translated into words).
const JARGON = /previous[ _]local[ _]store|fresh[ _]api|price[ _]history[ _]fallback|yearly[ _]refresh[ _]not[ _]due/i;

// Text on screen (visible elements only) that holds a forbidden word, and cards whose content is
// wider than the card.
async function pageFaults(page) {
  return page.evaluate(([src, jargonSrc]) => {
    const re = new RegExp(src), jargon = new RegExp(jargonSrc, 'i');
    const words = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const p = n.parentElement;
      if (!p || !(re.test(n.textContent) || jargon.test(n.textContent)) || p.closest('script, style, [hidden]') || !p.getClientRects().length) continue;
      words.push(n.textContent.trim().slice(0, 80));
    }
    // Badges and their hover texts speak plainly too.
    for (const b of document.querySelectorAll('.badge, .board-row, .tag')) if (jargon.test(b.title || '')) words.push(`title: ${b.title.slice(0, 80)}`);
    const over = [];
    for (const c of document.querySelectorAll('#view .panel, #view .card, .topbar')) {
      if (!c.getClientRects().length) continue;
      if (c.scrollWidth > c.clientWidth + 1) over.push(`${c.id || c.className} ${c.scrollWidth}>${c.clientWidth}`);
    }
    const doc = document.documentElement;
    if (doc.scrollWidth > window.innerWidth + 1) over.push(`page ${doc.scrollWidth}>${window.innerWidth}`);
    return { words, over };
  }, [FORBIDDEN.source, JARGON.source]);
}

// The last bar of the price chart and the date at the right edge of its visible range.
async function mainRange(page) {
  return page.evaluate(() => {
    const node = document.getElementById('chart-main');
    const chart = node && node.chartApi;
    if (!chart) return null;
    const r = chart.timeScale().getVisibleRange();
    const iso = (t) => (t && typeof t === 'object' ? `${t.year}-${String(t.month).padStart(2, '0')}-${String(t.day).padStart(2, '0')}` : t);
    return { to: r ? iso(r.to) : null, last: node.dataset.lastBar || null };
  });
}

export async function checkTraderViews(page, { cfg, check, log, openMarket, out, setStep }) {
  const keys = Object.keys(cfg.index);
  const t0 = Date.now();
  await page.evaluate(() => localStorage.setItem('orvanta.tf', 'D'));
  // No live quotes during the sweep: the chart's right edge is the last settled bar.
  await page.route('**/api/live-quote**', (r) => r.fulfill({ status: 200, contentType: 'application/json', body: '{"quotes": {}}' }));
  for (const width of [1440, 800]) {
    setStep(`widths-${width}`);
    await page.setViewportSize({ width, height: 900 });
    for (const key of keys) {
      await openMarket(page, key, cfg.dataVersion);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const f = await pageFaults(page);
      check(!f.words.length, `${key} @${width}: forbidden text on screen: ${f.words.slice(0, 4).join(' | ')}`);
      check(!f.over.length, `${key} @${width}: overflow: ${f.over.slice(0, 4).join(' | ')}`);
      const r = await mainRange(page);
      if (r && r.last) check(r.to === r.last, `${key} @${width}: price chart ends at ${r.to}, last bar ${r.last}`);
      if (width === 1440) await checkCalendar(page, key, check);
      if (/^(zb_tbond|zn_10y|zf_5y|zt_2y)$/.test(key)) {
        // Treasuries read in 32nds, the decimal on hover.
        const last = await page.$eval('#mkt-last', (n) => ({ text: n.textContent, title: n.title }));
        check(/^\d[\d,]*'\d{2,3}$/.test(last.text) && /^\d[\d,]*\.\d+$/.test(last.title), `${key}: price ${last.text} (hover ${last.title}) not in 32nds`);
      }
      await page.screenshot({ path: path.join(out, `trader-${width}-${key}.png`) });
    }
  }
  log(`${keys.length} markets at 1440 and 800 px in ${((Date.now() - t0) / 1000).toFixed(1)} s`);

  // Screener and contract board at 1280 px: the last column ends inside the screen and its card.
  setStep('widths-1280');
  await page.setViewportSize({ width: 1280, height: 800 });
  await openMarket(page, keys[0], cfg.dataVersion);
  const board = await page.evaluate(() => {
    const card = document.getElementById('board-card');
    const ths = card ? card.querySelectorAll('th') : [];
    if (!ths.length) return null;
    return { right: ths[ths.length - 1].getBoundingClientRect().right, cardRight: card.getBoundingClientRect().right };
  });
  if (board) check(board.right <= board.cardRight + 1, `contract board Expiry column cut off (${board.right} > ${board.cardRight})`);
  await page.evaluate(() => { location.hash = '#/screener'; });
  await page.waitForSelector('#view[data-ready^="screener:"]');
  const scr = await page.evaluate(() => {
    const ths = document.querySelectorAll('#screener-table th');
    return ths.length ? ths[ths.length - 1].getBoundingClientRect().right : 0;
  });
  check(scr <= 1281, `screener last column ends at ${scr} px, beyond 1280`);
  // The screener writes each market's price in that market's own notation, whatever was opened before.
  const bonds = await page.$$eval('#screener-table tbody tr', (trs) => trs.map((tr) => tr.cells[0].textContent + '|' + tr.cells[2].textContent).filter((t) => /T-(Note|Bond)/.test(t)));
  for (const b of bonds) check(/\|\d[\d,]*'\d{2,3}$/.test(b), `screener Treasury price not in 32nds: ${b}`);
  const f1280 = await pageFaults(page);
  check(!f1280.words.length && !f1280.over.length, `screener @1280: ${[...f1280.words, ...f1280.over].slice(0, 4).join(' | ')}`);
  await page.screenshot({ path: path.join(out, 'trader-1280-screener.png') });

  // Top bar at 800 px stays one line.
  await page.setViewportSize({ width: 800, height: 900 });
  const barH = await page.evaluate(() => document.querySelector('.topbar').getBoundingClientRect().height);
  check(barH <= 50, `top bar at 800 px is ${barH} px high (wraps)`);

  // Phone width: one column, nothing wider than the screen.
  setStep('widths-390');
  await page.setViewportSize({ width: 390, height: 844 });
  for (const hash of ['#/screener', `#/m/${keys[0]}`]) {
    if (hash.startsWith('#/m/')) await openMarket(page, keys[0], cfg.dataVersion);
    else { await page.evaluate((h) => { location.hash = h; }, hash); await page.waitForSelector('#view[data-ready^="screener:"]'); }
    const w = await page.evaluate(() => document.documentElement.scrollWidth);
    check(w <= 391, `${hash} at 390 px is ${w} px wide`);
    // One column: the sidebar above the view, every market-view column full width.
    const cols = await page.evaluate(() => [...document.querySelectorAll('.layout, .mkt-grid, .sub-grid, .fx-grid')]
      .filter((n) => n.getClientRects().length).map((n) => `${n.className}:${getComputedStyle(n).gridTemplateColumns.split(' ').length}`));
    check(cols.every((c) => c.endsWith(':1')), `${hash} at 390 px not one column: ${cols.join(' ')}`);
    await page.screenshot({ path: path.join(out, `trader-390-${hash.replace(/[^a-z0-9]+/gi, '_')}.png`), fullPage: true });
  }
  // At 1280 px the markets most likely to crowd a card: stored board quotes, long prices, 32nds.
  setStep('widths-1280-markets');
  await page.setViewportSize({ width: 1280, height: 800 });
  const t1280 = Date.now();
  const crowded = keys.filter((k) => /^(wti_crude|jpy_fx|zb_tbond|zn_10y|orange_juice)$/.test(k));
  for (const key of crowded) {
    await openMarket(page, key, cfg.dataVersion);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const f = await pageFaults(page);
    check(!f.over.length, `${key} @1280: overflow: ${f.over.slice(0, 4).join(' | ')}`);
    // The COT legend stays one line over its chart.
    const legendH = await page.evaluate(() => { const l = document.querySelector('#chart-cot .legend'); return l && l.getClientRects().length ? l.getBoundingClientRect().height : 0; });
    check(legendH <= 24, `${key} @1280: COT legend ${legendH} px high (wraps over the chart)`);
  }
  // Quarterly view: roll markers thinned to the zoom, none closer than a label's width.
  const quarterly = crowded.includes('zb_tbond') ? 'zb_tbond' : crowded[0];
  if (quarterly) {
    await openMarket(page, quarterly, cfg.dataVersion);
    await page.keyboard.press('q');
    const m = await page.waitForFunction(() => { const n = document.getElementById('chart-main'); return n && n.dataset.markers !== undefined && { kept: Number(n.dataset.markers), gap: n.dataset.markerGap }; }, null, { timeout: 5000 })
      .then((h) => h.jsonValue()).catch(() => null);
    if (m) check(m.kept > 0 && (m.gap === '' || Number(m.gap) >= 40), `${quarterly} quarterly roll markers: ${m.kept} kept, closest ${m.gap} px apart`);
    await page.screenshot({ path: path.join(out, 'trader-1280-quarterly.png') });
    await page.keyboard.press('d');
  }
  log(`${crowded.length} markets at 1280 px in ${((Date.now() - t1280) / 1000).toFixed(1)} s`);

  // Screener at 800 px: Score and the last column stay on screen; natural order of names.
  setStep('screener-800');
  await page.setViewportSize({ width: 800, height: 900 });
  await page.evaluate(() => { location.hash = '#/screener'; });
  await page.waitForSelector('#view[data-ready^="screener:"]');
  const s800 = await page.evaluate(() => {
    const right = (sel) => { const n = document.querySelector(sel); return n ? n.getBoundingClientRect().right : 0; };
    const ths = document.querySelectorAll('#screener-table th');
    return { score: right('#screener-table th[data-key="score"]'), structure: right('#screener-table th[data-key="structure"]'),
      last: ths.length ? ths[ths.length - 1].getBoundingClientRect().right : 0 };
  });
  check(s800.score <= 801 && s800.structure <= 801 && s800.last <= 801, `screener @800: Structure ends at ${s800.structure}, Score at ${s800.score}, last column at ${s800.last}`);
  await page.screenshot({ path: path.join(out, 'trader-800-screener.png') });
  await checkScreenerWords(page, check);

  // Market search in the sidebar.
  setStep('search');
  await page.setViewportSize({ width: 1440, height: 900 });
  await checkSearch(page, cfg, check);

  // Currency strength rows name their numbers and open the currency.
  setStep('currencies');
  await page.evaluate(() => { location.hash = '#/fx'; });
  await page.waitForSelector('#view[data-ready^="fx:"]');
  const rowsFx = await page.$$eval('#fx-strength li', (lis) => lis.map((li) => ({ text: li.textContent, key: li.dataset.key })));
  check(rowsFx.length === 8 && rowsFx.every((r) => /rate .*%.*momentum/.test(r.text)), `currency strength rows do not say what their numbers are: ${rowsFx.map((r) => r.text).join(' | ')}`);
  const target = rowsFx.find((r) => cfg.index[r.key]);
  if (target) {
    await page.click(`#fx-strength li[data-key="${target.key}"]`);
    await page.waitForSelector(`#view[data-ready="m:${target.key}:${cfg.dataVersion}"]`, { timeout: 30000 });
  }

  log(`trader views (sweep, 1280 px, screener, search, currencies, 390 px) in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.unroute('**/api/live-quote**');
}

// Days to expiry of the contract trading now, its first notice day where the data file has one
// (before the last trade), the next roll; T-bond and 10-year note December 2026 contracts expire
// on the 7th business day before the month's last business day.
async function checkCalendar(page, key, check) {
  const c = await page.evaluate(() => {
    const card = document.getElementById('calendar-card');
    if (!card) return null;
    const get = (k) => { const n = card.querySelector(`[data-cal="${k}"]`); return n ? { text: n.textContent, days: n.dataset.days === undefined ? null : Number(n.dataset.days) } : null; };
    const board = [...document.querySelectorAll('#board-card tr.board-row')].map((tr) => ({ sym: tr.dataset.symbol, expiry: tr.cells[tr.cells.length - 1].textContent }));
    return { expiry: get('expiry'), notice: get('notice'), roll: get('roll'), empty: !!card.querySelector('.empty-inline'), board };
  });
  if (!check(c !== null, `${key}: no contract calendar on the market view`)) return;
  if (c.empty) { check(!c.board.some((r) => /^\d{4}-/.test(r.expiry)), `${key}: calendar empty while the board has expiries`); return; }
  check(c.expiry && c.expiry.days >= 0 && /days? to expiry|today/.test(c.expiry.text), `${key}: calendar expiry row ${JSON.stringify(c.expiry)}`);
  if (c.notice && c.notice.days !== null) check(c.notice.days < c.expiry.days, `${key}: first notice (${c.notice.days} d) not before the last trade (${c.expiry.days} d)`);
  if (/^(zb_tbond|zn_10y|gold|corn)$/.test(key)) check(c.notice && c.notice.days !== null, `${key}: no first notice day on the calendar`);
  if (c.roll) check(c.roll.days >= 0, `${key}: next roll in the past: ${c.roll.text}`);
  for (const r of c.board) {
    if (/^Z[BN]Z26\./.test(r.sym)) check(r.expiry === '2026-12-21', `${r.sym} expires ${r.expiry}, not 2026-12-21`);
  }
}

// Screener: "2-Year" before "10-Year" when sorted by name; a filter without rows says so.
async function checkScreenerWords(page, check) {
  const sortBy = async (dir) => {
    for (let i = 0; i < 2; i++) {
      const cls = await page.getAttribute('#screener-table th[data-key="display_name"]', 'class');
      if (cls.includes(dir)) return;
      await page.click('#screener-table th[data-key="display_name"]');
    }
  };
  await sortBy('asc');
  const names = await page.$$eval('#screener-table tbody tr', (trs) => trs.map((tr) => tr.cells[0].textContent));
  const years = names.map((n) => /^(\d+)-Year/.exec(n)).filter(Boolean).map((m) => Number(m[1]));
  check(years.every((y, i) => i === 0 || years[i - 1] <= y), `screener name order not natural: ${years.join(', ')}`);
  await page.fill('.view-head ~ .toolbar input.search', 'zzzz');
  const empty = await page.textContent('#screener-table tbody');
  check(/No markets matching "zzzz"/.test(empty), `empty screener filter says "${empty}"`);
  await page.fill('.view-head ~ .toolbar input.search', '');
}

// Sidebar search: ticker roots find their one market, common names and category names find
// theirs, category counts follow the filter, "no matches" when nothing does, arrow keys and
// Enter move through and open the results.
async function checkSearch(page, cfg, check) {
  const has = (k) => !!cfg.index[k];
  const cases = [
    ['CL', ['wti_crude']], ['gc', ['gold']], ['6J', ['jpy_fx']], ['ZN', ['zn_10y']], ['BTC', ['bitcoin']],
    ['nat gas', ['natural_gas']], ['crude', ['wti_crude', 'brent_crude']], ['yen', ['jpy_fx']],
  ];
  const shown = () => page.$$eval('.mkt-link', (as) => as.filter((a) => !a.parentElement.hidden && a.closest('.cat') && !a.closest('.cat').hidden).map((a) => a.dataset.key));
  for (const [q, want] of cases) {
    const expect = want.filter(has);
    if (!expect.length) continue;
    await page.fill('#market-filter', q);
    const got = await shown();
    check(JSON.stringify(got.sort()) === JSON.stringify(expect.sort()), `search "${q}" shows ${got.join(', ') || 'nothing'}, expected ${expect.join(', ')}`);
  }
  // A category name shows that category whole, and the counts follow the filter.
  const metals = Object.keys(cfg.index).filter((k) => cfg.index[k].category === 'Metals');
  if (metals.length) {
    await page.fill('#market-filter', 'metals');
    const got = await shown();
    check(JSON.stringify(got.sort()) === JSON.stringify([...metals].sort()), `search "metals" shows ${got.join(', ')}`);
    await page.fill('#market-filter', 'gold');
    const count = await page.$eval('.cat-head[data-cat="Metals"] .count', (n) => n.textContent);
    check(count === '1', `Metals count with "gold" is ${count}, not 1`);
  }
  await page.fill('#market-filter', 'zzzz');
  const none = await page.evaluate(() => { const n = document.getElementById('market-none'); return n && !n.hidden ? n.textContent : ''; });
  check(/No matches/.test(none) && !(await shown()).length, `search "zzzz": "${none}"`);
  // Arrow keys through the results, Enter opens the marked one.
  await page.fill('#market-filter', '');
  await page.focus('#market-filter');
  const all = await shown();
  if (all.length >= 2) {
    await page.keyboard.press('ArrowDown'); await page.keyboard.press('ArrowDown');
    const marked = await page.$eval('.mkt-link.kbd', (a) => a.dataset.key).catch(() => null);
    check(marked === all[1], `ArrowDown twice marks ${marked}, expected ${all[1]}`);
    await page.keyboard.press('Enter');
    await page.waitForSelector(`#view[data-ready="m:${all[1]}:${cfg.dataVersion}"]`, { timeout: 30000 }).catch(() => check(false, `Enter did not open ${all[1]}`));
  }
  await page.fill('#market-filter', '');
  await page.locator('#market-filter').blur();
}
