// Browser checks of the seasonal analysis and the exports: the spread band opens, leaving a year
// out recomputes the averages and the window table at once, a click on the chart picks the entry
// day, the seasonal chart's CSV holds the drawn days and columns, its PNG is a picture of the
// chart, and the screener's CSV lists the rows on screen. Downloaded files are read back from disk.
// The delivery-month selector redraws the chart from the contract years the launcher lists for
// that month, leaves a contract year out on its own, shows an empty state for a month without
// bars, and goes back to the continuous curves unchanged.
import fs from 'node:fs';
import path from 'node:path';
import { contractYears } from '../../frontend/web/seasonal_math.js';

const num = (page, sel, attr) => page.getAttribute(sel, attr).then(Number);

async function download(page, selector) {
  const [d] = await Promise.all([page.waitForEvent('download', { timeout: 15000 }), page.click(selector)]);
  const file = await d.path();
  return { name: d.suggestedFilename(), bytes: fs.readFileSync(file) };
}

// RFC 4180 rows (the exports quote fields with commas, quotes or line breaks).
function parseCsv(text) {
  const rows = [];
  let row = [], field = '', quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; i++; } else if (c === '"') quoted = false; else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(field); field = ''; } else if (c === '\n') { row.push(field.replace(/\r$/, '')); rows.push(row); row = []; field = ''; } else field += c;
  }
  if (field || row.length) { row.push(field); rows.push(row); }
  return rows;
}

export async function checkSeasonalViews(page, { cfg, check, log, openMarket, out, setStep }) {
  setStep('seasonal');
  await page.evaluate(() => { for (const k of Object.keys(localStorage)) if (k.startsWith('orvanta.seasonal')) localStorage.removeItem(k); });
  let key = null;
  for (const k of Object.keys(cfg.index)) {
    await openMarket(page, k, cfg.dataVersion);
    if (await num(page, '#chart-seasonal', 'data-points') > 0) { key = k; break; }
  }
  if (!check(key, 'no market with a seasonal chart')) return;
  const date = /_\d{4}-\d{2}-\d{2}\./;

  // The band.
  check(await page.getAttribute('#chart-seasonal', 'data-band') === 'off', `${key}: band shown before it was asked for`);
  await page.click('#chart-seasonal .chip[data-seasonal="band"]');
  await page.waitForSelector('#chart-seasonal[data-band="on"]');
  const bandYears = await num(page, '#chart-seasonal', 'data-band-years');
  const allYears = await num(page, '#chart-seasonal', 'data-all-years');
  check(bandYears > 1 && bandYears === allYears, `${key}: band over ${bandYears} years, the all-years average over ${allYears}`);

  // A window inside the year, then a year left out.
  await page.fill('#sw-entry', '03-01');
  await page.fill('#sw-exit', '04-15');
  await page.press('#sw-exit', 'Tab');
  await page.waitForSelector('#seasonal-window-table tbody tr[data-status]');
  const counted = async () => page.$$eval('#seasonal-window-table tbody tr[data-status="ok"]', (rs) => rs.length);
  const okBefore = await counted();
  check(okBefore === await num(page, '#seasonal-window-table', 'data-counted') && okBefore > 1, `${key}: ${okBefore} counted years in the window table`);
  const year = await page.$eval('.year-chips', (c) => {
    const usable = [...c.querySelectorAll('.chip[data-year]:not(.thin)')];
    return usable.length ? usable[usable.length - 1].dataset.year : null;
  });
  if (check(year, `${key}: no year chip to leave out`)) {
    const rowWas = await page.getAttribute(`#seasonal-window-table tr[data-year="${year}"]`, 'data-status');
    await page.click(`.year-chips .chip[data-year="${year}"]`);
    await page.waitForSelector(`#chart-seasonal[data-excluded="${year}"]`);
    check(await num(page, '#chart-seasonal', 'data-all-years') === allYears - 1, `${key}: leaving ${year} out did not drop it from the all-years average`);
    check(await num(page, '#chart-seasonal', 'data-band-years') === bandYears - 1, `${key}: leaving ${year} out did not drop it from the band`);
    if (rowWas === 'ok') {
      check(await page.getAttribute(`#seasonal-window-table tr[data-year="${year}"]`, 'data-status') === 'excluded', `${key}: ${year} still counted in the window table`);
      check(await counted() === okBefore - 1, `${key}: window table counts ${await counted()} years after leaving one out of ${okBefore}`);
    }
    check(await page.getAttribute(`.year-chips .chip[data-year="${year}"]`, 'class').then((c) => c.includes('off')), `${key}: chip ${year} not shown as left out`);
  }
  await page.waitForSelector('#seasonal-strongest[data-state="done"]', { timeout: 15000 });
  // A click in the middle of the chart sets the entry to a day in mid-year.
  const cb = await page.$eval('#chart-seasonal .chart-box', (b) => ({ w: b.clientWidth, h: b.clientHeight }));
  await page.click('#chart-seasonal .chart-box', { position: { x: Math.round(cb.w * 0.45), y: Math.round(cb.h / 2) } });
  await page.waitForFunction(() => document.getElementById('sw-entry').value !== '03-01');
  const entry = await page.inputValue('#sw-entry');
  check(entry >= '05-01' && entry <= '08-31' && await page.inputValue('#sw-exit') === '04-15', `a click in mid-chart set the window to ${entry} → ${await page.inputValue('#sw-exit')}`);
  await page.screenshot({ path: path.join(out, `seasonal-${key}.png`), fullPage: true });

  // CSV of the seasonal chart: the 365 days, a column per band edge, average and the current year.
  const csv = await download(page, '#chart-seasonal .export-csv');
  check(csv.name.startsWith(`${key}_seasonal_`) && date.test(csv.name) && csv.name.endsWith('.csv'), `seasonal CSV named ${csv.name}`);
  const rows = parseCsv(csv.bytes.toString('utf8'));
  const head = rows[0] || [];
  check(head[0] === 'day' && ['band max', 'band 75%', 'band 25%', 'band min', 'avg 5y'].every((c) => head.includes(c)), `seasonal CSV header: ${head.join(',')}`);
  check(rows.length === 366 && rows[1][0] === '01-01' && rows[365][0] === '12-31', `seasonal CSV has ${rows.length - 1} days from ${rows[1] && rows[1][0]}`);
  check(rows.slice(1).every((r) => r.length === head.length && Number.isFinite(Number(r[head.indexOf('avg 5y')]))), 'seasonal CSV rows are ragged or lack the 5y average');

  // PNG of the seasonal chart.
  const png = await download(page, '#chart-seasonal .export-png');
  check(png.name === csv.name.replace(/\.csv$/, '.png'), `seasonal PNG named ${png.name}`);
  const sig = png.bytes.subarray(0, 8).toString('hex');
  const w = png.bytes.readUInt32BE(16), h = png.bytes.readUInt32BE(20);
  const box = await page.$eval('#chart-seasonal .chart-box', (b) => ({ w: b.clientWidth, h: b.clientHeight, dpr: devicePixelRatio }));
  check(sig === '89504e470d0a1a0a' && w >= box.w * box.dpr - 2 && h > box.h * box.dpr, `seasonal PNG ${sig} ${w}x${h} for a ${box.w}x${box.h} chart`);

  // Leave the settings as found.
  await page.click(`.year-chips .chip[data-year="${year}"]`);
  await page.click('#chart-seasonal .chip[data-seasonal="band"]');
  await page.waitForSelector('#chart-seasonal[data-band="off"][data-excluded=""]');

  await checkDeliveryMonths(page, { key, allYears, check, log });

  // The screener's rows as CSV, in the order shown.
  setStep('screener-csv');
  await page.evaluate(() => { location.hash = '#/screener'; });
  await page.waitForSelector('#view[data-ready^="screener:"]');
  const shown = await page.$$eval('#screener-table tbody tr', (trs) => trs.map((t) => t.dataset.key));
  const sc = await download(page, '#screener-csv');
  check(/^screener_all-markets_\d{4}-\d{2}-\d{2}\.csv$/.test(sc.name), `screener CSV named ${sc.name}`);
  const srows = parseCsv(sc.bytes.toString('utf8'));
  check(JSON.stringify(srows.slice(1).map((r) => r[1])) === JSON.stringify(shown), `screener CSV keys ${srows.slice(1).map((r) => r[1])} differ from the table ${shown}`);
  await page.evaluate(() => { location.hash = ''; });
  await page.waitForSelector('#view[data-ready^="m:"]', { timeout: 30000 });
  log(`seasonal band, year ${year} left out and exports checked on ${key} (${allYears} years, ${okBefore} windows)`);
}

// The contract years the launcher's answer holds for one month, read with the page's own module
// (the rows inside each contract's year; usable = in the averages). The served page holds the
// bundle only, so the module is loaded here from the sources and the answer fetched by the page.
const contractYearsOf = async (page, key, month) => {
  const answer = await page.evaluate(({ key, month }) => fetch(`api/delivery-seasonal?market=${encodeURIComponent(key)}&month=${month}`, { cache: 'no-store' }).then((r) => r.json()), { key, month });
  return contractYears(answer).filter((c) => c.rows.length > 1).map((c) => ({ year: c.year, usable: c.usable }));
};

async function checkDeliveryMonths(page, { key, allYears, check, log }) {
  const months = await page.$$eval('#seasonal-delivery option', (os) => os.map((o) => o.value).filter(Boolean));
  if (!check(months.length > 0, `${key}: no delivery month to pick`)) return;
  const pick = async (m) => {
    await page.selectOption('#seasonal-delivery', m);
    await page.waitForSelector(`#chart-seasonal[data-delivery="${m}"]${m ? '[data-delivery-state="done"]' : ''}`, { timeout: 15000 });
  };
  const badText = async () => /\bnull\b|\bundefined\b|\bNaN\b/.test(await page.$eval('#chart-seasonal', (n) => n.innerText) + await page.$eval('.year-chips', (n) => n.innerText));
  const errorsBefore = (page.errors || []).length;
  let shown = null, empty = null;
  for (const m of months) {
    const want = await contractYearsOf(page, key, m);
    if (want.length && !shown) shown = { m, want };
    if (!want.length && !empty) empty = m;
  }
  if (check(shown, `${key}: no delivery month of ${months.join(' ')} has contract bars`)) {
    const { m, want } = shown;
    await pick(m);
    const years = want.map((c) => c.year), usable = want.filter((c) => c.usable).map((c) => c.year);
    check(await page.getAttribute('#chart-seasonal', 'data-contract-years') === years.join(','), `${key} ${m}: chart draws contract years ${await page.getAttribute('#chart-seasonal', 'data-contract-years')}, the launcher lists ${years}`);
    check(await page.getAttribute('#chart-seasonal [data-curve="contracts"]', 'data-count') === String(years.length), `${key} ${m}: legend counts ${await page.getAttribute('#chart-seasonal [data-curve="contracts"]', 'data-count')} contract lines, not ${years.length}`);
    check(await num(page, '#chart-seasonal', 'data-points') === 365 && await num(page, '#chart-seasonal', 'data-all-years') === usable.length, `${key} ${m}: average over ${await num(page, '#chart-seasonal', 'data-all-years')} contract years, ${usable.length} usable`);
    const chips = await page.$$eval('.year-chips .chip[data-year]', (cs) => cs.map((c) => +c.dataset.year));
    check(JSON.stringify(chips) === JSON.stringify(years), `${key} ${m}: year chips ${chips} are not the contract years ${years}`);
    if (usable.length > 1) {
      const y = usable[usable.length - 1];
      await page.click(`.year-chips .chip[data-year="${y}"]`);
      await page.waitForSelector(`#chart-seasonal[data-excluded="${y}"]`);
      check(await num(page, '#chart-seasonal', 'data-all-years') === usable.length - 1, `${key} ${m}: leaving contract year ${y} out did not drop it from the average`);
      await page.click(`.year-chips .chip[data-year="${y}"]`);
      await page.waitForSelector('#chart-seasonal[data-excluded=""]');
    }
    // The band over the contract years, drawn across the year end for months other than December.
    await page.click('#chart-seasonal .chip[data-seasonal="band"]');
    await page.waitForSelector('#chart-seasonal[data-band="on"]');
    check(await num(page, '#chart-seasonal', 'data-band-years') === usable.length, `${key} ${m}: band over ${await num(page, '#chart-seasonal', 'data-band-years')} contract years, ${usable.length} usable`);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.click('#chart-seasonal .chip[data-seasonal="band"]');
    await page.waitForSelector('#chart-seasonal[data-band="off"]');
    check(!await badText(), `${key} ${m}: the chart shows null/undefined/NaN`);
    const errs = (page.errors || []).slice(errorsBefore);
    check(!errs.length, `${key} ${m}: page errors while drawing the contract years: ${errs.slice(0, 3).join(' | ')}`);
  }
  if (empty) {
    await pick(empty);
    check(await num(page, '#chart-seasonal', 'data-points') === 0 && await page.isVisible('#chart-seasonal .empty-state'), `${key} ${empty}: no empty state for a month without bars`);
    check(!await badText(), `${key} ${empty}: the empty state shows null/undefined/NaN`);
  }
  await pick('');
  check(await num(page, '#chart-seasonal', 'data-all-years') === allYears && !await page.getAttribute('#chart-seasonal', 'data-contract-years'), `${key}: back on continuous the average covers ${await num(page, '#chart-seasonal', 'data-all-years')} years, not ${allYears}`);
  log(`delivery months on ${key}: ${shown ? `${shown.m} drew ${shown.want.length} contract years` : 'none with bars'}${empty ? `, ${empty} empty` : ', every month has bars'}`);
}
