// The one-market path against the real launcher, in headless Chromium, with the frontend as the
// build bundles it: the time from navigation to the first candles of a market whose category file
// is about 14 MB (the "market-candles" mark: drawn by the page's start from the market's head, or
// by the application when it got there first) and to the interactive price chart ("market-drawn"), beside a bare page that fetches and parses that whole category file from the
// same launcher (both on a cold browser cache, each run in a new context, the two pages taking
// turns in every run so that both see the same load); the number of requests the page sent
// before its first candles; the time to switch to another market of the same category once the
// page has prefetched it; and the size of the /api/market answer with and without gzip.
//
//   node bench/dashboard/market_payload.mjs --bin <build>/bin [--runs 5] [--mb 14]
//
// Prints one line per run, then "first median N ms", "interactive median N ms", "floor median N ms", "requests median N",
// "switch median N ms" and "answer N bytes identity, M bytes gzip". Figures only, no pass/fail.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { makeFixture } from '../../tests/e2e/make_fixture.mjs';
import { bundledFrontend, copyFrontend } from '../../tests/e2e/frontend_bundle.mjs';
import { requestsBeforeCandles } from '../../tests/e2e/request_order.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const { chromium } = createRequire(path.join(REPO, 'frontend', 'package.json'))('playwright-core');
const args = process.argv.slice(2);
const opt = (n, d) => { const i = args.indexOf(n); return i >= 0 ? args[i + 1] : d; };
const RUNS = Number(opt('--runs', 5)), TARGET_MB = Number(opt('--mb', 14));
const BIN = path.resolve(opt('--bin', path.join(REPO, 'build', 'bin')));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// ---------- data root: the same 14 MB Energy file as tests/e2e/bench_load.mjs ----------
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-bench-market-'));
fs.cpSync(path.join(BIN, 'orvanta'), path.join(dir, 'orvanta'));
copyFrontend(await bundledFrontend(), dir);
// The warm-start refresh runs this stand-in generator, which leaves the data as it is.
fs.writeFileSync(path.join(dir, 'commodity_dashboard'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
makeFixture(dir, { priceYears: 20, seasonalStart: 1985 });
const ff = path.join(dir, 'ff_data');
const energy = JSON.parse(fs.readFileSync(path.join(ff, 'data_energy.json'), 'utf8'));
const cfg = JSON.parse(fs.readFileSync(path.join(ff, 'config.js'), 'utf8').replace(/^window\.__CONFIG__ = /, '').replace(/;\s*$/, ''));
const base = energy.wti_crude;
// The copies go right after wti_crude in the sidebar, so its neighbours are markets of its file.
const index = {};
for (const [k, v] of Object.entries(cfg.index)) {
  index[k] = v;
  if (k !== 'wti_crude') continue;
  for (let i = 2; JSON.stringify(energy).length < TARGET_MB * 1e6; i++) {
    energy[`wti_crude_${i}`] = { ...base, display_name: `WTI Crude Oil ${i}` };
    index[`wti_crude_${i}`] = { display_name: `WTI Crude Oil ${i}`, category: 'Energy', slug: 'energy' };
  }
}
cfg.index = index;
fs.writeFileSync(path.join(ff, 'data_energy.json'), JSON.stringify(energy));
fs.writeFileSync(path.join(ff, 'config.js'), `window.__CONFIG__ = ${JSON.stringify(cfg)};\n`);
const mb = fs.statSync(path.join(ff, 'data_energy.json')).size / 1e6;
// The bare page: fetch and parse the whole category file, then mark the first task after the
// next frame, as the dashboard marks its first candles.
fs.writeFileSync(path.join(dir, 'floor.html'), `<!doctype html><html><body><div id="view"></div><script>
fetch('ff_data/data_energy.json', { cache: 'no-store' }).then((r) => r.json()).then((d) => {
  document.getElementById('view').dataset.ready = 'rows:' + d.wti_crude.continuous_contract.history.length;
  requestAnimationFrame(() => setTimeout(() => performance.mark('floor-drawn'), 0));
});
</script></body></html>`);

// ---------- the launcher ----------
const app = spawn(path.join(dir, 'orvanta'), ['--no-browser'], { cwd: dir, env: { ...process.env, ORVANTA_UPSTREAM: 'http://127.0.0.1:9' }, stdio: ['ignore', 'pipe', 'pipe'] });
const url = await new Promise((resolve, reject) => {
  let buf = '';
  const t = setTimeout(() => reject(new Error(`launcher did not start\n${buf}`)), 60000);
  const on = (d) => { buf += d; const m = /Server running at (http:\/\/127\.0\.0\.1:\d+)\//.exec(buf); if (m) { clearTimeout(t); resolve(`${m[1]}/`); } };
  app.stdout.on('data', on); app.stderr.on('data', on);
  app.on('exit', (code) => { clearTimeout(t); reject(new Error(`launcher exited with ${code}\n${buf}`)); });
});

function size(headers) {
  return new Promise((resolve, reject) => {
    http.get(`${url}api/market?key=wti_crude`, { headers }, (res) => {
      let n = 0;
      res.on('data', (d) => { n += d.length; });
      res.on('end', () => resolve({ n, encoding: res.headers['content-encoding'] || 'identity' }));
    }).on('error', reject);
  });
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
const firsts = [], interactives = [], floors = [], counts = [], switches = [];
const markAt = (page, name, detail) => page.waitForFunction(({ n, d }) => {
  const m = performance.getEntriesByName(n).filter((e) => d === null || e.detail === d).pop();
  return m ? performance.timeOrigin + m.startTime : null;
}, { n: name, d: detail }, { timeout: 120000, polling: 'raf' }).then((h) => h.jsonValue());
async function floorRun() {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log('floor page error:', e.message));
  const t0 = Date.now();
  await page.goto(`${url}floor.html`);
  floors.push(Math.round((await markAt(page, 'floor-drawn', null)) - t0));
  await context.close();
}
try {
  for (let r = 0; r < RUNS; r++) {
    if (r % 2 === 0) await floorRun();
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    page.on('pageerror', (e) => console.log('page error:', e.message));
    // No Yahoo here: the notice is answered, live quotes unknown, contract histories empty.
    await page.route('**/api/risk-notice', (rt) => rt.fulfill({ contentType: 'application/json', body: '{"accepted": true, "version": 1, "accepted_at": null}' }));
    await page.route('**/api/live-quote**', (rt) => rt.fulfill({ contentType: 'application/json', body: '{"quotes": {}}' }));
    await page.route('**/api/contract-history**', (rt) => rt.fulfill({ contentType: 'application/json', body: '{"history": []}' }));
    // The page marks "market-candles" and "market-drawn" in the first task after the frame that
    // holds the first candles and the interactive chart.
    const t0 = Date.now();
    await page.goto(`${url}index.html#/m/wti_crude`);
    firsts.push(Math.round((await markAt(page, 'market-candles', 'wti_crude')) - t0));
    interactives.push(Math.round((await markAt(page, 'market-drawn', 'wti_crude')) - t0));
    // Switching: once the view is complete and its neighbours are prefetched, step to them.
    await page.waitForSelector('#view[data-ready^="m:wti_crude:"]', { timeout: 120000 });
    const before = await requestsBeforeCandles(page, 'wti_crude');
    counts.push(before ? before.length : NaN);
    const targets = ['wti_crude_2', 'wti_crude_3', 'wti_crude_2'];
    await page.waitForFunction(() => performance.getEntriesByType('resource').filter((e) => /api\/market\?key=wti_crude_[23]$/.test(e.name)).length >= 2, null, { timeout: 60000 });
    await page.waitForTimeout(300);
    const times = [];
    for (const key of targets) {
      times.push(await page.evaluate((k) => new Promise((resolve) => {
        performance.clearMarks('market-drawn');
        const t = performance.now();
        const obs = new PerformanceObserver((list) => {
          const m = list.getEntries().find((e) => e.detail === k);
          if (m) { obs.disconnect(); resolve(m.startTime - t); }
        });
        obs.observe({ type: 'mark' });
        location.hash = `#/m/${k}`;
      }), key));
      await page.waitForSelector(`#view[data-ready^="m:${key}:"]`, { timeout: 60000 });
    }
    switches.push(...times);
    await context.close();
    if (r % 2 === 1) await floorRun();
    console.log(`run ${r + 1}: first candles ${firsts[r]} ms, interactive ${interactives[r]} ms (bare page ${floors[r]} ms), ${counts[r]} requests before them, switches ${times.map((t) => t.toFixed(0)).join(' / ')} ms`);
  }
  const plain = await size({}), packed = await size({ 'Accept-Encoding': 'gzip' });
  console.log(`first median ${median(firsts)} ms (${mb.toFixed(1)} MB category file, ${RUNS} runs)`);
  console.log(`interactive median ${median(interactives)} ms (the interactive price chart, same runs)`);
  console.log(`floor median ${median(floors)} ms (bare page, the same file from the same launcher, ${RUNS} runs)`);
  console.log(`requests median ${median(counts)} (before the first candles, the page itself included)`);
  console.log(`switch median ${median(switches).toFixed(0)} ms (${switches.length} switches)`);
  console.log(`answer ${plain.n} bytes ${plain.encoding}, ${packed.n} bytes ${packed.encoding}`);
} finally {
  await browser.close();
  app.kill('SIGTERM');
  await new Promise((r) => { app.on('exit', r); setTimeout(r, 3000); });
  fs.rmSync(dir, { recursive: true, force: true });
}
