// The reference for the dashboard load figure: navigation to a bare page that only fetches and
// parses a category file of the same size (daily bar rows, as the dashboard's files hold) and
// then waits for two frames, in the same headless Chromium on a cold cache. It is the least any
// page showing that file has to spend.
//
//   node bench/dashboard/floor.mjs [--runs 5] [--mb 14]
//
// Prints one line per run and "floor median N ms".
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { startFixtureServer } from '../../tests/e2e/fixture_server.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const { chromium } = createRequire(path.join(REPO, 'frontend', 'package.json'))('playwright-core');
const args = process.argv.slice(2);
const opt = (n, d) => { const i = args.indexOf(n); return i >= 0 ? Number(args[i + 1]) : d; };
const RUNS = opt('--runs', 5), TARGET_BYTES = opt('--mb', 14) * 1e6;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-floor-'));
fs.mkdirSync(path.join(dir, 'ff_data'));
const parts = [];
let size = 2, px = 72, day = Date.UTC(1985, 0, 2);
while (size < TARGET_BYTES) {
  const o = px;
  px *= 1 + Math.sin(day / 9e8) * 0.01;
  const row = JSON.stringify({ date: new Date(day).toISOString().slice(0, 10), open: +o.toFixed(2), high: +(Math.max(o, px) * 1.004).toFixed(2),
    low: +(Math.min(o, px) * 0.996).toFixed(2), close: +px.toFixed(2), volume: 100000 + (day / 8.64e7) % 5000 });
  parts.push(row);
  size += row.length + 1;
  day += 86400000;
}
fs.writeFileSync(path.join(dir, 'ff_data', 'data_energy.json'), `{"wti_crude": {"continuous_contract": {"history": [${parts.join(',')}]}}}`);
fs.writeFileSync(path.join(dir, 'floor.html'), `<!doctype html><html><body><div id="view"></div><script>
fetch('ff_data/data_energy.json').then((r) => r.json()).then((d) => {
  document.getElementById('view').dataset.ready = 'rows:' + d.wti_crude.continuous_contract.history.length;
});
</script></body></html>`);

const { server, url } = await startFixtureServer(dir);
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'] });
const times = [];
for (let r = 0; r < RUNS; r++) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log('page error:', e.message));
  const t0 = Date.now();
  await page.goto(`${url}floor.html`);
  await page.waitForSelector('#view[data-ready^="rows:"]', { state: 'attached', timeout: 120000 });
  await page.evaluate(() => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res))));
  times.push(Date.now() - t0);
  console.log(`floor run ${r + 1}: ${times[times.length - 1]} ms`);
  await context.close();
}
times.sort((a, b) => a - b);
console.log(`floor median ${times[Math.floor(times.length / 2)]} ms (${(size / 1e6).toFixed(1)} MB file, ${RUNS} runs)`);
await browser.close();
server.close();
fs.rmSync(dir, { recursive: true, force: true });
