// The dashboard as a trader reads it, at the widths people use: every market at 1440 and 800 px
// (no "null"/"undefined"/"NaN"/"Invalid Date" on screen, no card wider than its box, the price
// chart opening on its last bar), the screener at 1280 px with its last column on screen, the
// contract board's Expiry column inside its card, and a single column at 390 px.
import path from 'node:path';

const FORBIDDEN = /\b(null|undefined|NaN|Invalid Date)\b/;

// Text on screen (visible elements only) that holds a forbidden word, and cards whose content is
// wider than the card.
async function pageFaults(page) {
  return page.evaluate((src) => {
    const re = new RegExp(src);
    const words = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const p = n.parentElement;
      if (!p || !re.test(n.textContent) || p.closest('script, style, [hidden]') || !p.getClientRects().length) continue;
      words.push(n.textContent.trim().slice(0, 80));
    }
    const over = [];
    for (const c of document.querySelectorAll('#view .panel, #view .card, .topbar')) {
      if (!c.getClientRects().length) continue;
      if (c.scrollWidth > c.clientWidth + 1) over.push(`${c.id || c.className} ${c.scrollWidth}>${c.clientWidth}`);
    }
    const doc = document.documentElement;
    if (doc.scrollWidth > window.innerWidth + 1) over.push(`page ${doc.scrollWidth}>${window.innerWidth}`);
    return { words, over };
  }, FORBIDDEN.source);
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
    await page.screenshot({ path: path.join(out, `trader-390-${hash.replace(/[^a-z0-9]+/gi, '_')}.png`), fullPage: true });
  }
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.unroute('**/api/live-quote**');
}
