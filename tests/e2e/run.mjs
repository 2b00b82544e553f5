// Browser tests of the dashboard in headless Chromium.
//
//   node tests/e2e/run.mjs --bin <build>/bin --out <dir for screenshots>
//
// With orvanta and orvanta-sim in --bin the real launcher serves data produced by a refresh
// against the simulator; otherwise a fixture data set is served by a small node server. A second,
// short pass always runs on the fixture without policy rates and with markets lacking COT,
// spread or any data, to prove the page copes with missing pieces.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { makeFixture } from './make_fixture.mjs';
import { startFixtureServer } from './fixture_server.mjs';
import { checkMarketPayload } from './market_payload.mjs';
import { checkOutage } from './outage.mjs';
import { checkCotGroups } from './cot_groups.mjs';
import { checkTermStructure } from './term_structure.mjs';
import { checkTraderViews } from './trader_views.mjs';
import { checkSeasonalViews } from './seasonal_views.mjs';
import { bundledFrontend, copyFrontend } from './frontend_bundle.mjs';
import { checkAccessibility, checkTableWidths } from './accessibility.mjs';
import { checkTrackRecord } from './track_record.mjs';
import { checkTraderDetails } from './trader_details.mjs';
import { checkContinuous } from './continuous.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, '..', '..');
const require = createRequire(path.join(REPO, 'frontend', 'package.json'));
const { chromium } = require('playwright-core');

const args = process.argv.slice(2);
const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : dflt; };
const BIN = path.resolve(opt('--bin', path.join(REPO, 'build', 'bin')));
const OUT = path.resolve(opt('--out', path.join(os.tmpdir(), 'orvanta-e2e')));
fs.mkdirSync(OUT, { recursive: true });

const failures = [];
const children = [];
let step = 'start';
// Reports the page's console errors (and the failed requests behind them) that arrived since
// the last report, so each failure is named once, at the step where it happened.
function noNewErrors(page, what) {
  const errs = page.errors.splice(0), failed = page.failed.splice(0);
  const uniq = [...new Set([...errs, ...failed])];
  return check(errs.length === 0, `${what}: ${uniq.slice(0, 6).join(' | ')}${uniq.length > 6 ? ` | … ${uniq.length - 6} more` : ''}`);
}
function check(cond, msg) { if (!cond) { failures.push(`[${step}] ${msg}`); console.log(`  ✗ ${msg}`); } return cond; }
function log(msg) { console.log(`· ${msg}`); }

function cleanup() { for (const c of children) { try { c.kill('SIGTERM'); } catch { /* gone */ } } }
process.on('exit', cleanup);
process.on('SIGINT', () => { cleanup(); process.exit(130); });

// ---------- serving ----------
function waitForLine(child, re, timeoutMs, what) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const t = setTimeout(() => reject(new Error(`${what}: no "${re}" within ${timeoutMs / 1000}s\n${buf.slice(-2000)}`)), timeoutMs);
    const on = (d) => {
      buf += d.toString();
      const m = re.exec(buf);
      if (m) { clearTimeout(t); resolve(m); }
    };
    child.stdout.on('data', on); child.stderr.on('data', on);
    child.on('exit', (code) => { clearTimeout(t); reject(new Error(`${what} exited with ${code}\n${buf.slice(-3000)}`)); });
  });
}

// The launcher from the build and the frontend as the build bundles it, always from the current
// sources (bundled once at the start of the run).
let frontendDir = null;
function copyAppFolder(dst) {
  fs.mkdirSync(dst, { recursive: true });
  if (fs.existsSync(path.join(BIN, 'orvanta'))) fs.cpSync(path.join(BIN, 'orvanta'), path.join(dst, 'orvanta'));
  copyFrontend(frontendDir, dst);
}

async function startReal(dir) {
  copyAppFolder(dir);
  // A development run starts the generator entry from the data root; when the build has no
  // separate entry, the launcher's own generator role stands in for it.
  const entry = path.join(dir, 'commodity_dashboard');
  if (fs.existsSync(path.join(BIN, 'commodity_dashboard'))) fs.cpSync(path.join(BIN, 'commodity_dashboard'), entry);
  else fs.writeFileSync(entry, '#!/bin/sh\nexec "$(dirname "$0")/orvanta" --run-generator "$@"\n', { mode: 0o755 });
  const sim = spawn(path.join(BIN, 'orvanta-sim'), ['--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(sim);
  const [, simUrl] = await waitForLine(sim, /listening on (http:\/\/127\.0\.0\.1:\d+)/, 20000, 'orvanta-sim');
  log(`simulator at ${simUrl}`);
  const app = spawn(path.join(dir, 'orvanta'), ['--refresh', '--no-browser'], { cwd: dir, env: { ...process.env, ORVANTA_UPSTREAM: simUrl, ORVANTA_UPSTREAM_RATE: '200' }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(app);
  const [, url] = await waitForLine(app, /Server running at (http:\/\/127\.0\.0\.1:\d+)\//, 400000, 'orvanta --refresh');
  return { url: `${url}/`, dataDir: path.join(dir, 'ff_data'), real: true };
}

async function startFixture(dir, { fx }) {
  copyAppFolder(dir);
  fs.rmSync(path.join(dir, 'orvanta'), { force: true });
  makeFixture(dir, { fx });
  const { server, url } = await startFixtureServer(dir, { fx });
  children.push({ kill: () => server.close() });
  return { url, dataDir: path.join(dir, 'ff_data'), real: false };
}

// ---------- reading what the page should show ----------
function readData(dataDir) {
  const cfgText = fs.readFileSync(path.join(dataDir, 'config.js'), 'utf8');
  const cfg = JSON.parse(cfgText.trim().replace(/^window\.__CONFIG__\s*=\s*/, '').replace(/;$/, ''));
  const payloads = {};
  for (const f of fs.readdirSync(dataDir)) {
    if (f.startsWith('data_') && f.endsWith('.json') && f !== 'data_quality.json') Object.assign(payloads, JSON.parse(fs.readFileSync(path.join(dataDir, f), 'utf8')));
  }
  let screener = [];
  try { screener = JSON.parse(fs.readFileSync(path.join(dataDir, 'screener.json'), 'utf8')); } catch { /* none */ }
  return { cfg, payloads, screener };
}

function expectations(p) {
  const cc = p.continuous_contract || {};
  const num = (v) => typeof v === 'number' && Number.isFinite(v);
  return {
    'chart-main': (cc.history || []).some((b) => num(b.close)),
    'chart-oi': (p.daily_oi_series || []).some((r) => num(r.oi)),
    'chart-cot': (p.cot_series || []).some((r) => num(r.cot_net) || num(r.comm_net)),
    'chart-spread': (p.calendar_spread_series || []).some((r) => num(r.spread)),
    'chart-seasonal': (cc.seasonal_history || []).length > 600 || (cc.history || []).length > 600,
  };
}

// For each chart panel: the points it reports, whether its empty state shows, and whether its
// canvases hold drawn pixels (anything clearly different from the panel background).
async function panelStates(page, ids) {
  return page.evaluate((list) => {
    const out = {};
    for (const id of list) {
      const node = document.getElementById(id);
      const st = { points: Number(node && node.dataset.points), empty: !!node && !node.querySelector('.empty-state').hidden, drawn: false };
      for (const c of node ? node.querySelectorAll('.chart-box canvas') : []) {
        if (st.drawn || !c.width || !c.height) continue;
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 0; i < d.length && n <= 30; i += 32) {
          if (d[i + 3] > 0 && (Math.abs(d[i] - 15) + Math.abs(d[i + 1] - 19) + Math.abs(d[i + 2] - 26)) > 60) n++;
        }
        st.drawn = n > 30;
      }
      out[id] = st;
    }
    return out;
  }, ids);
}

async function openMarket(page, key, version) {
  await page.evaluate((k) => { location.hash = `#/m/${k}`; }, key);
  await page.waitForSelector(`#view[data-ready="m:${key}:${version}"]`, { timeout: 30000 });
}

async function checkMarket(page, key, payload, version) {
  await openMarket(page, key, version);
  const exp = expectations(payload);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const states = await panelStates(page, Object.keys(exp));
  for (const [id, has] of Object.entries(exp)) {
    const st = states[id];
    if (has) {
      check(st.points > 0, `${key}: ${id} drew no data`);
      check(st.points === 0 || st.drawn, `${key}: ${id} has points but nothing visible on its canvas`);
    } else {
      check(st.points === 0 && st.empty, `${key}: ${id} should show its empty state`);
    }
  }
}

// ---------- the scenario ----------
async function openPage(context, served, label, { expectRisk, holdStatus = false }) {
  step = `${label}:load`;
  const page = await context.newPage();
  if (holdStatus) await page.route('**/api/refresh-status', (r) => r.fulfill({ contentType: 'application/json', body: '{"state": "idle", "running": false}' }));
  await page.setViewportSize({ width: 1440, height: 900 });
  page.errors = [];
  page.allow429 = false;
  page.on('pageerror', (e) => page.errors.push(`pageerror: ${e.message}`));
  // The browser logs a failed load without its address; keep the addresses to name them.
  page.failed = [];
  page.on('response', (r) => { if (r.status() >= 400 && !(page.allow429 && r.status() === 429)) page.failed.push(`${r.request().method()} ${new URL(r.url()).pathname}${new URL(r.url()).search} → ${r.status()}`); });
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const t = m.text();
    if (page.allow429 && /status of 429/.test(t)) return;
    page.errors.push(`console: ${t}`);
  });
  const { cfg } = readData(served.dataDir);
  await page.goto(`${served.url}index.html`);
  const first = cfg.index[cfg.firstKey] ? cfg.firstKey : Object.keys(cfg.index)[0];
  if (expectRisk) {
    // Risk notice on first use: shown until acknowledged, then never again.
    await page.waitForSelector('#risk-modal:not([hidden])', { timeout: 15000 });
    await page.screenshot({ path: path.join(OUT, `${label}-risk-notice.png`) });
    await page.click('#risk-accept');
    await page.waitForSelector('#risk-modal', { state: 'hidden', timeout: 10000 });
    const ack = await page.evaluate(() => fetch('api/risk-notice').then((r) => r.json()));
    check(ack.accepted === true, 'risk notice acknowledgement was not stored');
  }
  await page.waitForSelector(`#view[data-ready="m:${first}:${cfg.dataVersion}"]`, { timeout: 30000 });
  if (!expectRisk) check(await page.isHidden('#risk-modal'), 'risk notice shown again after it was acknowledged');
  check(await page.textContent('#asof') === `as of ${cfg.genDate}`, 'the as-of label does not show genDate');
  await page.screenshot({ path: path.join(OUT, `${label}-market-${first}.png`) });
  noNewErrors(page, 'console errors on load');
  return page;
}

// Read-only checks: sidebar, every market and chart, keyboard, timeframes, a contract's history,
// screener and currencies.
async function checkViews(page, served, label) {
  const { cfg, payloads, screener } = readData(served.dataDir);
  // The page keeps the data set it loaded even if a refresh has replaced the files since.
  cfg.dataVersion = await page.evaluate(() => document.body.dataset.version);
  const keys = Object.keys(cfg.index);
  log(`${label}: ${keys.length} markets, data version ${cfg.dataVersion}`);

  step = `${label}:sidebar`;
  const cats = await page.$$eval('#market-nav .cat-head', (hs) => hs.map((h) => h.dataset.cat));
  check(JSON.stringify(cats) === JSON.stringify([...new Set(keys.map((k) => cfg.index[k].category))]), `sidebar categories ${cats}`);
  check((await page.$$('#market-nav .mkt-link')).length === keys.length, 'sidebar does not list every market');

  step = `${label}:markets`;
  const shotCats = new Set();
  const tMarkets = Date.now();
  for (const key of keys) {
    const cat = cfg.index[key].category;
    const head = await page.$(`#market-nav .cat-head[data-cat="${cat}"]`);
    if ((await head.getAttribute('aria-expanded')) !== 'true') await head.click();
    await page.click(`#market-nav .mkt-link[data-key="${key}"]`);
    await checkMarket(page, key, payloads[key] || {}, cfg.dataVersion);
    if (!shotCats.has(cat)) { shotCats.add(cat); await page.screenshot({ path: path.join(OUT, `${label}-cat-${cfg.index[key].slug}.png`) }); }
  }
  log(`${label}: ${keys.length} markets checked in ${((Date.now() - tMarkets) / 1000).toFixed(1)} s`);
  noNewErrors(page, 'console errors while opening markets');

  step = `${label}:keyboard`;
  await openMarket(page, keys[0], cfg.dataVersion);
  await page.focus('#view');
  await page.keyboard.press('ArrowDown');
  await page.waitForSelector(`#view[data-ready="m:${keys[1]}:${cfg.dataVersion}"]`, { timeout: 15000 });

  step = `${label}:timeframes`;
  const withHist = keys.find((k) => expectations(payloads[k] || {})['chart-main'] && (payloads[k].contracts || []).length);
  await openMarket(page, withHist, cfg.dataVersion);
  let prev = Number(await page.getAttribute('#chart-main', 'data-points'));
  for (const tf of ['W', 'M', 'Q']) {
    await page.keyboard.press(tf.toLowerCase());
    await page.waitForSelector(`.tf.on[data-tf="${tf}"]`);
    const n = Number(await page.getAttribute('#chart-main', 'data-points'));
    check(n > 0 && n < prev, `${tf} view has ${n} bars after ${prev}`);
    prev = n;
    if (tf === 'W') await page.screenshot({ path: path.join(OUT, `${label}-weekly.png`) });
  }
  await page.keyboard.press('d');

  step = `${label}:contract`;
  const row = await page.$('#board-card tr.board-row[data-symbol]:not([data-symbol=""])');
  if (check(row, `${withHist}: no contract row`)) {
    const sym = await row.getAttribute('data-symbol');
    await row.click();
    await page.waitForSelector(`#chart-main[data-contract="${sym}"]`, { timeout: 60000, state: 'attached' });
    const err = await page.getAttribute('#chart-main', 'data-error');
    check(!err, `contract ${sym} history failed: ${err}`);
    check(Number(await page.getAttribute('#chart-main', 'data-points')) > 0, `contract ${sym} history drew no bars`);
    await page.screenshot({ path: path.join(OUT, `${label}-contract-${sym}.png`) });
    await page.keyboard.press('Escape');
    await page.waitForSelector('#chart-main:not([data-contract])', { timeout: 10000 });
  }

  await checkCotGroups(page, { served, cfg, check, log, openMarket, out: OUT, setStep: (s) => { step = `${label}:${s}`; } });
  await checkTermStructure(page, { served, cfg, check, log, openMarket, out: OUT, setStep: (s) => { step = `${label}:${s}`; } });
  await checkContinuous(page, { served, cfg, check, log, openMarket, out: OUT, setStep: (s) => { step = `${label}:${s}`; } });
  await checkTrackRecord(page, { served, cfg, check, log, openMarket, dataDir: served.dataDir, setStep: (s) => { step = `${label}:${s}`; } });
  step = `${label}:screener`;
  await page.evaluate(() => { location.hash = '#/screener'; });
  await page.waitForSelector('#view[data-ready^="screener:"]');
  const n = (await page.$$('#screener-table tbody tr')).length;
  check(n === screener.length, `screener lists ${n} rows, file has ${screener.length}`);
  if (served.real) check(n === 39, `screener lists ${n} rows, not 39`);
  const setups = screener.filter((r) => Math.abs(r.score) === 3).length;
  check((await page.$$('#screener-table tr.setup')).length === setups, '3/3 rows are not all highlighted');
  await page.click('#screener-table th[data-key="display_name"]');
  const names = await page.$$eval('#screener-table tbody tr td:first-child b', (bs) => bs.map((b) => b.textContent));
  check(JSON.stringify(names) === JSON.stringify([...names].sort((a, b) => a.localeCompare(b, 'en', { numeric: true, sensitivity: 'base' }))), 'sorting by market name failed (natural order: 2-Year before 10-Year)');
  const someCat = screener[0] && screener[0].category;
  if (someCat) {
    await page.click(`.chips .chip[data-cat="${someCat}"]`);
    const m = (await page.$$('#screener-table tbody tr')).length;
    check(m === screener.filter((r) => r.category === someCat).length, `category filter shows ${m} rows`);
    await page.click('.chips .chip[data-cat="all"]');
  }
  await page.screenshot({ path: path.join(OUT, `${label}-screener.png`), fullPage: true });

  step = `${label}:currencies`;
  await page.evaluate(() => { location.hash = '#/fx'; });
  await page.waitForSelector('#view[data-ready^="fx:"]');
  check((await page.$$('#fx-rates tbody tr')).length === 8, 'policy-rate table does not have 8 rows');
  check((await page.$$('#fx-strength li')).length === 8, 'strength ranking does not have 8 entries');
  check((await page.$$('#fx-rates tr.builtin')).length === (cfg.fxRates ? 0 : 8), 'built-in rates marked wrongly');
  await page.screenshot({ path: path.join(OUT, `${label}-currencies.png`) });
  noNewErrors(page, 'console errors in views');
  return { cfg, payloads, withHist };
}

// Live overlay: a quote for a later session draws a forming candle; a 429 makes the page wait
// for retry_after without asking again and without an error.
async function checkLive(page, label, { cfg, payloads, withHist }) {
  step = `${label}:live`;
  const cc = payloads[withHist].continuous_contract;
  // The overlay polls the contract that settled the last bar, or the next one on the board once
  // that contract's last trading day is behind today.
  const settledSym = (cc.settled_contract && cc.settled_contract.yf_symbol) || cc.yf_symbol;
  const n = new Date();
  const today = `${n.getFullYear()}-${String(n.getMonth() + 1).padStart(2, '0')}-${String(n.getDate()).padStart(2, '0')}`;
  const board = payloads[withHist].contracts || [];
  const settledRow = board.find((c) => c.yf_symbol === settledSym);
  const trading = board.filter((c) => c.yf_symbol && /^\d{4}-\d{2}-\d{2}/.test(c.expiry || '') && c.expiry >= today).sort((a, b) => (a.expiry < b.expiry ? -1 : 1));
  const liveSym = settledRow && /^\d{4}-\d{2}-\d{2}/.test(settledRow.expiry || '') && settledRow.expiry < today && trading.length ? trading[0].yf_symbol : settledSym;
  const lastBar = cc.history[cc.history.length - 1];
  const nextDay = new Date(Date.parse(lastBar.date) + 3 * 86400000).toISOString().slice(0, 10);
  const asked = new Set();
  await page.route('**/api/live-quote**', (r) => {
    const syms = (new URL(r.request().url()).searchParams.get('symbols') || '').split(',').filter(Boolean);
    for (const sym of syms) asked.add(sym);
    r.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ quotes: Object.fromEntries(syms.map((sym) => [sym, { day: nextDay, price: lastBar.close * 1.01, open: lastBar.close, high: lastBar.close * 1.02, low: lastBar.close * 0.99, state: 'REGULAR' }])) }) });
  });
  await openMarket(page, withHist, cfg.dataVersion);
  await page.waitForSelector(`#chart-main[data-live="${nextDay}"]`, { timeout: 15000 });
  check(asked.has(liveSym), `live overlay polled ${[...asked]} instead of ${liveSym} (settled ${settledSym}, expiry ${settledRow && settledRow.expiry})`);
  check(await page.isVisible('.live-price .live-dot'), 'live price not shown');
  check(/\+[\d',.]+ \(\+1\.00%\)/.test(await page.textContent('.live-price')), `live change against the settle not shown: ${await page.textContent('.live-price')}`);
  await page.screenshot({ path: path.join(OUT, `${label}-live.png`) });
  await page.unroute('**/api/live-quote**');

  page.allow429 = true;
  let calls = 0;
  await page.route('**/api/live-quote**', (r) => { calls++; r.fulfill({ status: 429, contentType: 'application/json', body: JSON.stringify({ quotes: {}, retry_after: 42 }) }); });
  await page.evaluate(() => { location.hash = '#/screener'; });
  await page.waitForSelector('#view[data-ready^="screener:"]');
  await openMarket(page, withHist, cfg.dataVersion);
  await page.waitForSelector('.live-state.cool', { timeout: 15000 });
  check(/retry in 42s/.test(await page.textContent('.live-state')), 'cooldown text does not show retry_after');
  const before = calls;
  await page.waitForTimeout(2500);
  check(calls === before, `live quotes asked again during the cooldown (${calls - before} more)`);
  check(await page.getAttribute('#chart-main', 'data-points') !== '0', 'chart lost its data on a 429');
  await page.screenshot({ path: path.join(OUT, `${label}-live-429.png`) });
  await page.unroute('**/api/live-quote**');
  page.allow429 = false;
  noNewErrors(page, 'errors around live quotes');

  step = `${label}:about`;
  await page.click('#about-btn');
  await page.waitForSelector('#about-modal:not([hidden]) .kv');
  check((await page.textContent('#about-body')).includes('1.3.1'), 'about panel lacks the version');
  await page.screenshot({ path: path.join(OUT, `${label}-about.png`) });
  await page.keyboard.press('Escape');
}

async function fullRun(context, served, label) {
  // Page A starts a refresh with the button and later must pick up the new data version.
  const a = await openPage(context, served, `${label}`, { expectRisk: true });
  const oldVersion = readData(served.dataDir).cfg.dataVersion;
  step = `${label}:refresh`;
  await a.click('#refresh-btn');
  await a.waitForSelector('#refresh-progress:not([hidden])', { timeout: 15000 });
  // Page B checks every view meanwhile, on the data it loaded: its refresh-status answers are
  // held at idle so it does not switch data sets in the middle of the checks.
  const page = await openPage(context, served, `${label}-views`, { expectRisk: false, holdStatus: true });
  const ctx = await checkViews(page, served, label);
  await checkLive(page, label, ctx);
  await checkTraderViews(page, { cfg: ctx.cfg, check, log, openMarket, out: OUT, setStep: (s) => { step = `${label}:${s}`; } });
  await checkTraderDetails(page, { served, cfg: ctx.cfg, check, log, openMarket, out: OUT, setStep: (s) => { step = `${label}:${s}`; } });
  await checkSeasonalViews(page, { cfg: ctx.cfg, check, log, openMarket, out: OUT, setStep: (s) => { step = `${label}:${s}`; } });
  await checkAccessibility(page, { cfg: ctx.cfg, check, log, openMarket, out: OUT, setStep: (s) => { step = `${label}:${s}`; } });
  const wide = ctx.cfg.index.wti_crude ? 'wti_crude' : ctx.withHist;
  await checkTableWidths(page, { cfg: ctx.cfg, check, openMarket, out: OUT, marketKey: wide, setStep: (s) => { step = `${label}:${s}`; } });
  noNewErrors(page, 'errors during the accessibility checks');
  await page.close();
  step = `${label}:refresh`;
  await a.screenshot({ path: path.join(OUT, `${label}-refresh-progress.png`) });
  await a.waitForFunction((v) => document.body.dataset.version && document.body.dataset.version !== v, oldVersion, { timeout: served.real ? 420000 : 30000, polling: 500 });
  const fresh = readData(served.dataDir);
  check(await a.evaluate(() => document.body.dataset.version) === fresh.cfg.dataVersion, 'page data version differs from the new config.js');
  await a.waitForSelector(`#view[data-ready$=":${fresh.cfg.dataVersion}"]`, { timeout: 30000 });
  check(await a.isHidden('#refresh-progress'), 'progress bar still shown after the refresh');
  await a.screenshot({ path: path.join(OUT, `${label}-after-refresh.png`) });
  noNewErrors(a, 'errors around the refresh');
  await a.close();
}

// First run: without data the dashboard hands over to loading.html, which moves on to the
// dashboard once ff_data/config.js can be fetched.
async function checkFirstRun(context, dir) {
  step = 'first-run';
  copyAppFolder(dir);
  fs.rmSync(path.join(dir, 'orvanta'), { force: true });
  const { server, url } = await startFixtureServer(dir);
  children.push({ kill: () => server.close() });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(`${url}index.html`);
  await page.waitForURL(/loading\.html$/, { timeout: 15000 });
  await page.screenshot({ path: path.join(OUT, 'first-run-loading.png') });
  makeFixture(dir, { fx: false });
  await page.waitForURL(/index\.html$/, { timeout: 15000 });
  await page.waitForSelector('#view[data-ready^="m:"]', { timeout: 30000 });
  check(pageErrors.length === 0, `script errors on the first-run path: ${pageErrors.join(' | ')}`);
  await page.close();
}

async function main() {
  const t0 = Date.now();
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-e2e-'));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-e2e-profile-'));
  frontendDir = await bundledFrontend();
  const haveReal = fs.existsSync(path.join(BIN, 'orvanta')) && fs.existsSync(path.join(BIN, 'orvanta-sim')) && !args.includes('--fixture-only');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    // The real first refresh takes minutes at the gateway's rate cap: start it, and meanwhile
    // check the page on a fixture with missing pieces (no fxRates, a market without COT, one
    // without spread, one without any data).
    const realP = haveReal ? startReal(path.join(tmp, 'app')) : null;
    if (realP) realP.catch(() => {});
    await checkFirstRun(context, path.join(tmp, 'first'));
    step = 'outage'; await checkOutage(context, path.join(tmp, 'outage'), { check, copyAppFolder, OUT });
    const bare = await startFixture(path.join(tmp, 'bare'), { fx: false });
    const bp = await openPage(context, bare, 'bare', { expectRisk: true });
    await checkViews(bp, bare, 'bare');
    await bp.close();
    await checkMarketPayload({ context, bin: BIN, out: OUT, tmp, check, log, setStep: (s) => { step = s; }, children });
    const served = realP ? await realP : await startFixture(path.join(tmp, 'fixture'), { fx: true });
    log(`serving ${served.real ? 'the real launcher' : 'fixture data'} at ${served.url} (${((Date.now() - t0) / 1000).toFixed(0)} s)`);
    await fullRun(context, served, served.real ? 'real' : 'fixture');
  } catch (e) {
    failures.push(`[${step}] ${e.stack || e.message}`);
  } finally {
    await context.close().catch(() => {});
    cleanup();
    fs.rmSync(profile, { recursive: true, force: true });
    if (!failures.length) fs.rmSync(tmp, { recursive: true, force: true });
    else console.log(`work folder kept: ${tmp}`);
  }
  console.log(`\nscreenshots in ${OUT} · ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  if (failures.length) { console.log(`\nFAILED (${failures.length}):\n${failures.join('\n')}`); process.exit(1); }
  console.log('all dashboard checks passed');
  process.exit(0);
}
main();
