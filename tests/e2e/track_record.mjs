// Browser checks of the signal track record: the past-score strip right under the price chart
// (hover shows the moves that followed), the market's "Track record" card with its plain-words
// note and export buttons, and the Screener's "history" column. The fixture writer gives the
// fixture data set a small track_record.json of the same shape as the generator's.
import fs from 'node:fs';
import path from 'node:path';

// A track record for every screener row: the last 80 weekdays scored in runs of 5, statistics
// for every score (some with a share, some "too few cases").
export function writeTrackRecordFixture(ff, screener, writeAtomic) {
  const markets = {};
  const day0 = Date.UTC(2026, 0, 5);
  screener.forEach((row, m) => {
    const days = [];
    for (let i = 0, d = 0; days.length < 80; d++) {
      const t = new Date(day0 + d * 86400000);
      if (t.getUTCDay() === 0 || t.getUTCDay() === 6) continue;
      const score = ((Math.floor(i / 5) + m) % 7) - 3;
      const mv = (h) => (days.length + h < 80 ? Math.round(Math.sin(i + h + m) * 300) / 100 : null);
      days.push([t.toISOString().slice(0, 10), score, mv(5), mv(20), mv(60)]);
      i++;
    }
    const stat = (episodes, judged, paid) => ({ days: episodes * 5, episodes, judged, paid,
      share: judged >= 8 ? Math.round((paid / judged) * 10000) / 10000 : null,
      low: judged >= 8 ? 0.31 : null, high: judged >= 8 ? 0.78 : null, mean_move: 0.8, median_move: 0.6,
      note: judged < 8 ? 'too few cases' : null });
    const score = {};
    for (let s = -3; s <= 3; s++) score[String(s)] = s === 0 ? { ...stat(10, 10, 0), share: null, low: null, high: null, note: null } : stat(Math.abs(s) * 4, Math.abs(s) * 4, Math.abs(s) * 2 + 1);
    const sig = (k) => ({ bullish: stat(12, 11, 7), bearish: stat(5, 5, 3), neutral: { ...stat(9, 9, 0), share: null, low: null, high: null, note: null } });
    const missing = ['seasonal', 'cot_hedge', 'structure'].filter((k) => !row[k]);
    markets[row.key] = {
      today: { date: days[days.length - 1][0], seasonal: row.seasonal ?? null, cot_hedge: row.cot_hedge ?? null, structure: row.structure ?? null,
        score: missing.length ? null : (row.score ?? 0), missing },
      first_day: '2006-01-03',
      stats: { seasonal: sig(), cot_hedge: sig(), structure: { premium: stat(10, 10, 6), discount: stat(6, 6, 2) }, score },
      days,
      three_three: [{ direction: 'bullish', start: '2026-02-02', end: '2026-02-20', move_pct: 2.4, went_its_way: true }],
    };
  });
  const doc = { horizons: [5, 20, 60], judged_horizon: 20, min_episodes: 8, interval: 0.9, markets, all: { stats: {} } };
  writeAtomic(path.join(ff, 'track_record.json'), JSON.stringify(doc));
}

export async function checkTrackRecord(page, { served, cfg, check, log, openMarket, setStep, dataDir }) {
  setStep('track-record');
  const doc = JSON.parse(fs.readFileSync(path.join(dataDir, 'track_record.json'), 'utf8'));
  const keys = Object.keys(cfg.index);
  check(keys.every((k) => doc.markets[k]), 'track_record.json lacks a market of the index');
  const key = keys.find((k) => doc.markets[k] && doc.markets[k].days.length > 0);
  if (!check(key, 'no market has a scored day in track_record.json')) return;
  await openMarket(page, key, cfg.dataVersion);
  await page.waitForSelector('#track-record-card', { timeout: 30000 });
  const placed = await page.$eval('#track-strip', (n) => n.previousElementSibling && n.previousElementSibling.id);
  check(placed === 'chart-main', `the strip follows #${placed}, not the price chart`);
  const shown = Number(await page.getAttribute('#track-strip', 'data-days'));
  check(shown === doc.markets[key].days.length, `${key}: strip shows ${shown} days, the file has ${doc.markets[key].days.length}`);
  const box = await page.$eval('#track-strip canvas', (c) => { const r = c.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; });
  check(box.w > 100 && box.h > 5, `${key}: strip canvas is ${box.w}×${box.h}`);
  // On the price chart's time axis: as wide as the plot (not under the price axis), from its left
  // edge, each scored day under its candle.
  const axis = await page.$eval('#chart-main', (n) => {
    const ts = n.chartApi.timeScale(), r = n.querySelector('.chart-box').getBoundingClientRect();
    const last = n.dataset.lastBar;
    return { left: r.x, width: ts.width(), lastX: last ? ts.timeToCoordinate(last) : null };
  });
  check(Math.abs(box.x - axis.left) <= 1 && Math.abs(box.w - axis.width) <= 1,
    `${key}: strip spans ${box.x}+${box.w}, the plot ${axis.left}+${axis.width}`);
  const drawn = Number(await page.getAttribute('#track-strip', 'data-drawn'));
  check(drawn > 0, `${key}: the strip draws no scored day under the visible candles`);
  await page.mouse.move(box.x + (axis.lastX ?? box.w - 2), box.y + box.h / 2);
  const tip = await page.textContent('#track-strip .tr-tip');
  const last = doc.markets[key].days[doc.markets[key].days.length - 1];
  check(/score [+-]?\d/.test(tip) && /5: /.test(tip), `${key}: hover text "${tip}"`);
  check(tip.includes(last[1] > 0 ? `+${last[1]}` : String(last[1])), `${key}: hover on the last day does not show its score ${last[1]}`);
  const card = await page.textContent('#track-record-card');
  check(card.includes('only what was known on its day'), `${key}: the card does not say each signal uses only what was known`);
  check(/Today: score/.test(card), `${key}: card has no line for today`);
  check(!/\bnull\b|\bundefined\b|\bNaN\b/.test(card + tip), `${key}: track record text shows null/undefined/NaN`);
  check(await page.$('#track-record-card .export-csv') && await page.$('#track-record-card .export-png'), `${key}: card lacks its CSV/PNG buttons`);

  await page.evaluate(() => { location.hash = '#/screener'; });
  await page.waitForSelector('#view[data-ready^="screener:"]');
  check(await page.$('#screener-table th[data-key="history"]'), 'screener has no "history" column');
  const cells = await page.$$eval('#screener-table tbody td.col-history', (tds) => tds.map((t) => t.textContent));
  const rows = (await page.$$('#screener-table tbody tr.srow')).length;
  check(cells.length === rows && rows > 0, `screener: ${cells.length} history cells for ${rows} rows`);
  check(cells.every((t) => t && !/null|undefined|NaN/.test(t)), `screener history cells: ${cells.slice(0, 5)}`);
  check(cells.some((t) => /%|too few cases|no cases yet|no direction/.test(t)), `screener history cells say nothing: ${cells.slice(0, 5)}`);
  log(`track record: ${key} strip of ${shown} days and card; screener history column (${served.real ? 'real' : 'fixture'} data)`);
}
