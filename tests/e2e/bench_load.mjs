// Measures the time from navigation to a drawn market view when the market's category file is
// about 14 MB (twenty years of daily bars, a forty-year seasonal history, volume, spread and COT
// for each market of the category), in headless Chromium on a cold browser cache.
//
//   node tests/e2e/bench_load.mjs [--runs 5] [--mb 14]
//
// Prints one line per run and the median; figures only, no pass/fail.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { makeFixture } from './make_fixture.mjs';
import { startFixtureServer } from './fixture_server.mjs';
import { bundledFrontend, copyFrontend } from './frontend_bundle.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, '..', '..');
const require = createRequire(path.join(REPO, 'frontend', 'package.json'));
const { chromium } = require('playwright-core');
const args = process.argv.slice(2);
const opt = (n, d) => { const i = args.indexOf(n); return i >= 0 ? Number(args[i + 1]) : d; };
const RUNS = opt('--runs', 5), TARGET_MB = opt('--mb', 14);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-bench-'));
copyFrontend(await bundledFrontend(), dir);
makeFixture(dir, { priceYears: 20, seasonalStart: 1985 });

// Grow the Energy file to the target size with copies of its markets under new keys.
const ff = path.join(dir, 'ff_data');
const energy = JSON.parse(fs.readFileSync(path.join(ff, 'data_energy.json'), 'utf8'));
const cfgText = fs.readFileSync(path.join(ff, 'config.js'), 'utf8');
const cfg = JSON.parse(cfgText.replace(/^window\.__CONFIG__ = /, '').replace(/;\s*$/, ''));
const base = energy.wti_crude;
for (let i = 2; JSON.stringify(energy).length < TARGET_MB * 1e6; i++) {
  energy[`wti_crude_${i}`] = { ...base, display_name: `WTI Crude Oil ${i}` };
  cfg.index[`wti_crude_${i}`] = { display_name: `WTI Crude Oil ${i}`, category: 'Energy', slug: 'energy' };
}
fs.writeFileSync(path.join(ff, 'data_energy.json'), JSON.stringify(energy));
fs.writeFileSync(path.join(ff, 'config.js'), `window.__CONFIG__ = ${JSON.stringify(cfg)};\n`);
const mb = fs.statSync(path.join(ff, 'data_energy.json')).size / 1e6;

const { server, url } = await startFixtureServer(dir);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
const times = [];
for (let r = 0; r < RUNS; r++) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  // The risk notice is answered already so that it does not cover the view.
  await page.route('**/api/risk-notice', (rt) => rt.fulfill({ contentType: 'application/json', body: '{"accepted": true, "version": 1, "accepted_at": null}' }));
  const t0 = Date.now();
  await page.goto(`${url}index.html#/m/wti_crude`);
  await page.waitForSelector('#view[data-ready^="m:wti_crude:"]', { timeout: 120000 });
  await page.evaluate(() => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res))));
  const ms = Date.now() - t0;
  times.push(ms);
  console.log(`run ${r + 1}: ${ms} ms`);
  await context.close();
}
times.sort((a, b) => a - b);
console.log(`navigation → drawn market view, ${mb.toFixed(1)} MB category file: median ${times[Math.floor(times.length / 2)]} ms (min ${times[0]}, max ${times[times.length - 1]}, ${RUNS} runs)`);
await browser.close();
server.close();
fs.rmSync(dir, { recursive: true, force: true });
