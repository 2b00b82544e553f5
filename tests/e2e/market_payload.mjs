// Browser checks of the one-market path: the page draws a market from /api/market (the market's
// own payload, gzip on the wire: its head first, then the whole payload) without fetching
// any category file, switches to a prefetched market of the same category without asking again, shows "—" (never
// "null") for missing values, and shows the new data after a refresh that changes dataVersion.
//
// With orvanta in --bin the real launcher serves a fixture data set; its refresh runs a stand-in
// generator (this file with --generate) that writes the next fixture the way the generator
// writes its files: category files first, config.js last, then the progress merge. Without the
// binary the fixture server's stand-in API is used.
//
// Called from run.mjs: checkMarketPayload({ context, bin, out, tmp, check, log, setStep, children }).
// As a stand-in generator: node market_payload.mjs --generate <data-root>
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { makeFixture } from './make_fixture.mjs';
import { startFixtureServer } from './fixture_server.mjs';
import { bundledFrontend, copyFrontend } from './frontend_bundle.mjs';
import { recordTraffic, requestsBeforeCandles, checkFirstRequests, heldHead } from './request_order.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const FIRST_VERSION = '20260914180500';
const NO_VOLUME_KEY = 'eur_fx';   // made volume-less and roll-free, like the cash dollar index

function readConfig(ff) {
  const text = fs.readFileSync(path.join(ff, 'config.js'), 'utf8');
  return JSON.parse(text.trim().replace(/^window\.__CONFIG__\s*=\s*/, '').replace(/;$/, ''));
}
function readMarket(ff, key) {
  const cfg = readConfig(ff);
  return JSON.parse(fs.readFileSync(path.join(ff, `data_${cfg.index[key].slug}.json`), 'utf8'))[key];
}

// ---------- stand-in generator ----------
// Round n (0 for the first data set) moves WTI's last settled close by 5 % per round, so that a
// refresh visibly changes what the page shows.
function generate(dataRoot) {
  const ff = path.join(dataRoot, 'ff_data');
  let prev = null;
  try { prev = readConfig(ff).dataVersion; } catch { /* first run */ }
  const version = prev ? String(BigInt(prev) + 1n) : FIRST_VERSION;
  const round = Number(BigInt(version) - BigInt(FIRST_VERSION));
  const stage = fs.mkdtempSync(path.join(dataRoot, '.stage-'));
  makeFixture(stage, { version });
  const sff = path.join(stage, 'ff_data');
  const cfg = readConfig(sff);
  const edit = (key, fn) => {
    const file = path.join(sff, `data_${cfg.index[key].slug}.json`);
    const cat = JSON.parse(fs.readFileSync(file, 'utf8'));
    fn(cat[key]);
    fs.writeFileSync(file, JSON.stringify(cat));
  };
  edit('wti_crude', (p) => {
    const h = p.continuous_contract.history, b = h[h.length - 1];
    b.close = Math.round(b.close * (1 + 0.05 * round) * 100) / 100;
    b.high = Math.max(b.high, b.close); b.low = Math.min(b.low, b.close);
  });
  edit(NO_VOLUME_KEY, (p) => {
    const cc = p.continuous_contract;
    for (const b of cc.history) b.volume = null;
    cc.total_volume_series = [];
    for (const b of cc.seasonal_history) delete b.roll;
    p.roll_dates = [];
  });
  fs.mkdirSync(ff, { recursive: true });
  const names = fs.readdirSync(sff).filter((f) => f !== 'config.js');
  for (const f of names) fs.renameSync(path.join(sff, f), path.join(ff, f));
  fs.renameSync(path.join(sff, 'config.js'), path.join(ff, 'config.js'));
  fs.rmSync(stage, { recursive: true, force: true });
  const progressFile = path.join(ff, 'refresh_progress.json');
  let progress = {};
  try { progress = JSON.parse(fs.readFileSync(progressFile, 'utf8')); } catch { /* none yet */ }
  Object.assign(progress, { state: 'done', done: Object.keys(cfg.index).length, current: null, category: null, latest_eod: cfg.genDate, data_version: version });
  fs.writeFileSync(`${progressFile}.tmp`, JSON.stringify(progress));
  fs.renameSync(`${progressFile}.tmp`, progressFile);
}

if (process.argv[1] === fileURLToPath(import.meta.url) && process.argv[2] === '--generate') {
  generate(path.resolve(process.argv[3] || '.'));
  process.exit(0);
}

// ---------- serving ----------
async function copyApp(bin, dst) {
  fs.mkdirSync(dst, { recursive: true });
  if (fs.existsSync(path.join(bin, 'orvanta'))) fs.cpSync(path.join(bin, 'orvanta'), path.join(dst, 'orvanta'));
  copyFrontend(await bundledFrontend(), dst);
}

// The real launcher on `dir` (a development run: application folder = data root), its data made
// by the stand-in generator through --refresh, which also keeps the warm-start refresh away.
export async function startLauncher(bin, dir, children) {
  await copyApp(bin, dir);
  fs.writeFileSync(path.join(dir, 'commodity_dashboard'), `#!/bin/sh\nexec "${process.execPath}" "${fileURLToPath(import.meta.url)}" --generate "$PWD"\n`, { mode: 0o755 });
  // No Yahoo in tests: upstream requests go to a closed loopback port and fail at once.
  const app = spawn(path.join(dir, 'orvanta'), ['--refresh', '--no-browser'], { cwd: dir, env: { ...process.env, ORVANTA_UPSTREAM: 'http://127.0.0.1:9' }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(app);
  const url = await new Promise((resolve, reject) => {
    let buf = '';
    const t = setTimeout(() => reject(new Error(`launcher did not start\n${buf.slice(-2000)}`)), 60000);
    const on = (d) => { buf += d; const m = /Server running at (http:\/\/127\.0\.0\.1:\d+)\//.exec(buf); if (m) { clearTimeout(t); resolve(`${m[1]}/`); } };
    app.stdout.on('data', on); app.stderr.on('data', on);
    app.on('exit', (code) => { clearTimeout(t); reject(new Error(`launcher exited with ${code}\n${buf.slice(-2000)}`)); });
  });
  return { url, ff: path.join(dir, 'ff_data'), real: true };
}

function httpGet(url, headers = {}) {
  return new Promise((resolve, reject) => {
    http.get(url, { headers }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, raw: Buffer.concat(parts) }));
    }).on('error', reject);
  });
}

const fmt2 = (v) => v.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 });

export async function checkMarketPayload({ context, bin, out, tmp, check, log, setStep, children }) {
  setStep('payload:serve');
  const dir = path.join(tmp, 'payload');
  let served;
  if (fs.existsSync(path.join(bin, 'orvanta'))) served = await startLauncher(bin, dir, children);
  else {
    await copyApp(bin, dir);
    fs.rmSync(path.join(dir, 'orvanta'), { force: true });
    generate(dir);
    const { server, url } = await startFixtureServer(dir);
    children.push({ kill: () => server.close() });
    served = { url, ff: path.join(dir, 'ff_data'), real: false };
  }
  log(`market payload checks on ${served.real ? 'the real launcher' : 'the fixture server'} at ${served.url}`);
  const cfg = readConfig(served.ff);
  const version = cfg.dataVersion;

  // ---- the route itself ----
  setStep('payload:api');
  const plain = await httpGet(`${served.url}api/market?key=wti_crude`);
  const packed = await httpGet(`${served.url}api/market?key=wti_crude`, { 'Accept-Encoding': 'gzip, deflate, br' });
  check(plain.status === 200 && !plain.headers['content-encoding'], `plain answer: HTTP ${plain.status}, encoding ${plain.headers['content-encoding']}`);
  check(packed.status === 200 && packed.headers['content-encoding'] === 'gzip', `gzip answer: HTTP ${packed.status}, encoding ${packed.headers['content-encoding']}`);
  const body = JSON.parse(plain.raw.toString('utf8'));
  check(body.key === 'wti_crude' && body.dataVersion === version, `answer names ${body.key} @ ${body.dataVersion}`);
  check(JSON.stringify(body.market) === JSON.stringify(readMarket(served.ff, 'wti_crude')), 'answer differs from the market in its category file');
  check(zlib.gunzipSync(packed.raw).equals(plain.raw), 'gzip answer does not unpack to the plain one');
  log(`wti_crude answer: ${plain.raw.length} bytes, ${packed.raw.length} gzip`);
  const unknown = await httpGet(`${served.url}api/market?key=no_such_market`);
  check(unknown.status === 404 && typeof JSON.parse(unknown.raw.toString()).error === 'string', `unknown key: HTTP ${unknown.status}`);

  // ---- the page ----
  setStep('payload:first');
  const errors = [];
  const newPage = async () => {
    const p = await context.newPage();
    await p.setViewportSize({ width: 1440, height: 900 });
    p.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
    p.on('console', (m) => { if (m.type() === 'error') errors.push(`console: ${m.text()}`); });
    p.on('response', (r) => { if (r.status() >= 400) errors.push(`${new URL(r.url()).pathname}${new URL(r.url()).search} → ${r.status()}`); });
    // No Yahoo here: live quotes are unknown, contract histories empty, the notice acknowledged.
    await p.route('**/api/risk-notice', (r) => r.fulfill({ contentType: 'application/json', body: '{"accepted": true, "version": 1, "accepted_at": null}' }));
    await p.route('**/api/live-quote**', (r) => r.fulfill({ contentType: 'application/json', body: '{"quotes": {}}' }));
    await p.route('**/api/contract-history**', (r) => r.fulfill({ contentType: 'application/json', body: '{"history": []}' }));
    return p;
  };
  const page = await newPage();
  const traffic = recordTraffic(page);
  const requests = [];
  page.on('request', (r) => requests.push(new URL(r.url())));
  const marketParts = (key) => requests.filter((u) => u.pathname.endsWith('/api/market') && u.searchParams.get('key') === key).map((u) => u.searchParams.get('part') || 'whole');
  const marketAsks = (key) => marketParts(key).length;
  const categoryFetches = () => requests.filter((u) => /\/ff_data\/data_(?!quality)[^/]*\.json$/.test(u.pathname)).map((u) => u.pathname);

  await context.clearCookies();
  await page.goto(`${served.url}index.html#/m/wti_crude`);
  await page.waitForSelector(`#view[data-first="wti_crude:${version}"]`, { timeout: 30000 });
  // The launcher writes the head of the first market into the page of a browser it has not seen
  // (the fixture server sends the page as it is).
  const held = await heldHead(page);
  check(held === (served.real ? cfg.firstKey : null), `the page holds the head of ${held} (first market ${cfg.firstKey})`);
  const firstSteps = held === 'wti_crude' ? [] : ['head'];
  check(categoryFetches().length === 0, `category files fetched before the first chart: ${categoryFetches()}`);
  check(marketParts('wti_crude').slice(0, firstSteps.length).join() === firstSteps.join(), `wti_crude asked for as ${marketParts('wti_crude')} before the first chart`);
  check(Number(await page.getAttribute('#chart-main', 'data-points')) > 0, 'first chart drew no candles');
  await page.waitForSelector(`#view[data-ready="m:wti_crude:${version}"]`, { timeout: 30000 });
  for (const id of ['chart-oi', 'chart-cot', 'chart-spread', 'chart-seasonal']) check(Number(await page.getAttribute(`#${id}`, 'data-points')) > 0, `${id} not filled after the price chart`);
  check(await page.$('#board-card tr.board-row') !== null, 'contract board not filled');
  check(categoryFetches().length === 0, `category files fetched for the market view: ${categoryFetches()}`);
  check(marketParts('wti_crude').join() === [...firstSteps, 'whole'].join(), `wti_crude asked for as ${marketParts('wti_crude')}`);
  checkFirstRequests({ events: traffic, before: await requestsBeforeCandles(page, 'wti_crude'), key: 'wti_crude', check, label: 'opened on #/m/wti_crude', early: true, held: held === 'wti_crude' });

  // ---- the page's start draws the first candles itself: with the application's script held
  // back, the price panel shows the last sessions' candles, marked as the first candles ----
  setStep('payload:early');
  {
    const p = await context.newPage();   // not newPage(): the script held back is no error here
    await p.setViewportSize({ width: 1440, height: 900 });
    await p.route('**/web/dashboard.min.js', (r) => r.abort());
    await p.goto(`${served.url}index.html#/m/wti_crude`);
    const drawn = await p.waitForFunction(() => {
      const c = document.querySelector('#view .early-view .chart-panel canvas');
      const mark = performance.getEntriesByName('market-candles').find((e) => e.detail === 'wti_crude');
      return c && mark ? { w: c.clientWidth, h: c.clientHeight, label: c.getAttribute('aria-label'), title: document.querySelector('#view h1').textContent } : null;
    }, null, { timeout: 30000 }).then((h) => h.jsonValue()).catch(() => null);
    check(drawn && drawn.w > 300 && drawn.h > 200 && /^Price: last value \S+ \(\d{4}-\d\d-\d\d\)/.test(drawn.label) && drawn.title === cfg.index.wti_crude.display_name,
      `the page's start drew no first candles: ${JSON.stringify(drawn)}`);
    // A pixel of the candles' colours in the drawing (not only the background).
    const coloured = await p.evaluate(() => {
      const c = document.querySelector('#view .early-view canvas');
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      for (let i = 0; i < d.length; i += 4) if ((d[i] === 0x26 && d[i + 1] === 0xa6) || (d[i] === 0xef && d[i + 1] === 0x53)) return true;
      return false;
    });
    check(coloured, 'the first candles\' picture holds no candle');
    await p.screenshot({ path: path.join(out, 'payload-first-candles.png') });
    await p.close();
  }
  check(await page.$('#view .early-view') === null, 'the first candles\' picture stayed after the interactive chart was drawn');

  // ---- the opening market of an address without a route: config.js names it on a first
  // visit, the browser remembers it for the next one ----
  setStep('payload:opening');
  await page.evaluate(() => localStorage.removeItem('orvanta.openingKey'));
  for (const [label, early] of [['first visit without a route', false], ['next visit without a route', true]]) {
    const p = await newPage();
    const events = recordTraffic(p);
    await p.goto(`${served.url}index.html`);
    await p.waitForSelector(`#view[data-ready="m:${cfg.firstKey}:${version}"]`, { timeout: 30000 });
    checkFirstRequests({ events, before: await requestsBeforeCandles(p, cfg.firstKey), key: cfg.firstKey, check, label, early, held: (await heldHead(p)) === cfg.firstKey });
    await p.close();
  }

  // ---- switching to a prefetched market of the same category ----
  setStep('payload:switch');
  await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => /api\/market\?key=natural_gas/.test(e.name)), null, { timeout: 15000 });
  await page.waitForTimeout(200);   // the prefetch answer is parsed
  const asked = marketAsks('natural_gas');
  await page.click('#market-nav .mkt-link[data-key="natural_gas"]');
  await page.waitForSelector(`#view[data-first="natural_gas:${version}"]`, { timeout: 10000 });
  check(marketAsks('natural_gas') === asked, 'switching asked for a prefetched market again');
  await page.waitForSelector(`#view[data-ready="m:natural_gas:${version}"]`, { timeout: 30000 });
  // The price chart is handed on from view to view: it holds the new market's bars only, and
  // the old market's handlers are gone (hovering and zooming raise no error; the legend follows
  // the new market).
  {
    const rows = readMarket(served.ff, 'natural_gas').continuous_contract.history;
    const lastDay = rows[rows.length - 1].date.slice(0, 10);
    const box = await page.$('#chart-main .chart-box');
    const at = await box.boundingBox();
    await page.mouse.move(at.x + at.width * 0.6, at.y + at.height * 0.4);
    await page.mouse.wheel(0, -400);
    await page.waitForTimeout(150);
    const legend = await page.textContent('#chart-main .legend');
    const shown = await page.evaluate(() => {
      const n = document.querySelector('#chart-main');
      return { last: n.dataset.lastBar, charts: n.querySelectorAll('.chart-box > div').length, label: n.querySelector('.chart-box').getAttribute('aria-label') };
    });
    check(shown.last === lastDay && shown.charts === 1 && shown.label.endsWith(`(${lastDay})`),
      `the price chart after switching to natural_gas: ${JSON.stringify(shown)}, history ends ${lastDay}`);
    const day = /(\d{4}-\d\d-\d\d)/.exec(legend);
    check(day && day[1] >= rows[0].date.slice(0, 10) && day[1] <= lastDay, `the price legend after switching reads "${legend}"`);
    await page.mouse.move(0, 0);
  }
  // The market shown last is the one whose head the launcher writes into the next page: a reload
  // draws it without asking for it.
  if (served.real) {
    const p = await newPage();
    const asks = [];
    p.on('request', (r) => { const u = new URL(r.url()); if (u.pathname.endsWith('/api/market') && u.searchParams.get('key') === 'natural_gas') asks.push(u.searchParams.get('part') || 'whole'); });
    await p.goto(`${served.url}index.html#/m/natural_gas`);
    await p.waitForSelector(`#view[data-ready="m:natural_gas:${version}"]`, { timeout: 30000 });
    const heldNow = await heldHead(p);
    check(heldNow === 'natural_gas' && asks.join() === 'whole', `reloaded on natural_gas: the page held ${heldNow}, asked for ${asks}`);
    await p.close();
  }

  // ---- missing values read "—" ----
  setStep('payload:missing');
  await page.evaluate((k) => { location.hash = `#/m/${k}`; }, NO_VOLUME_KEY);
  await page.waitForSelector(`#view[data-ready="m:${NO_VOLUME_KEY}:${version}"]`, { timeout: 30000 });
  const priceLegend = await page.textContent('#chart-main .legend');
  check(/ C \S+ +Vol —/.test(priceLegend), `price legend without volume reads "${priceLegend}"`);
  const seasonLegend = await page.textContent('#chart-seasonal .legend');
  check(Number(await page.getAttribute('#chart-seasonal', 'data-points')) > 0 && !/null|undefined/.test(seasonLegend), `seasonality header reads "${seasonLegend}"`);
  const words = await page.evaluate(() => document.querySelector('#view').innerText);
  check(!/\bnull\b|\bundefined\b|NaN/.test(words), `the view shows a raw missing value: …${(/.{0,40}\b(null|undefined|NaN)\b.{0,20}/.exec(words) || [''])[0]}…`);
  await page.screenshot({ path: path.join(out, `payload-missing-${NO_VOLUME_KEY}.png`) });
  // Every market of the fixture (one without any data, one without COT, one without spread).
  for (const key of Object.keys(cfg.index)) {
    await page.evaluate((k) => { location.hash = `#/m/${k}`; }, key);
    await page.waitForSelector(`#view[data-ready="m:${key}:${version}"]`, { timeout: 30000 });
    const text = await page.evaluate(() => document.body.innerText);
    const hit = /.{0,40}\b(null|undefined|NaN)\b.{0,20}/.exec(text);
    check(!hit, `${key}: the page shows a raw missing value: …${hit && hit[0]}…`);
  }

  // ---- a refresh with a new dataVersion shows the new data ----
  setStep('payload:refresh');
  await page.evaluate(() => { location.hash = '#/m/wti_crude'; });
  await page.waitForSelector(`#view[data-ready="m:wti_crude:${version}"]`, { timeout: 30000 });
  const before = await page.textContent('#mkt-last');
  await page.click('#refresh-btn');
  await page.waitForFunction((v) => document.body.dataset.version && document.body.dataset.version !== v, version, { timeout: 60000, polling: 200 });
  const next = readConfig(served.ff).dataVersion;
  await page.waitForSelector(`#view[data-ready="m:wti_crude:${next}"]`, { timeout: 30000 });
  check(await page.evaluate(() => document.body.dataset.version) === next, 'page version differs from the new config.js');
  if (served.real) {
    const h = readMarket(served.ff, 'wti_crude').continuous_contract.history;
    const want = fmt2(h[h.length - 1].close);
    const shown = await page.textContent('#mkt-last');
    check(shown === want && shown !== before, `after the refresh the last price reads ${shown} (was ${before}, file says ${want})`);
  }
  check(marketAsks('wti_crude') >= 2, 'the new data set was not asked for');
  await page.screenshot({ path: path.join(out, 'payload-after-refresh.png') });
  check(errors.length === 0, `errors on the one-market path: ${[...new Set(errors)].slice(0, 6).join(' | ')}`);
  await page.close();
}
