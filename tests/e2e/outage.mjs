// Browser checks of the data status (frontend/web/status.js) on the fixture server:
//  - a data set whose refresh got no fresh Yahoo data shows the banner with the stored session
//    and the reason, and a simulated data set shows its badge;
//  - a first run without network (nothing stored) shows the empty state instead of empty charts,
//    and its Refresh button runs a refresh whose data set replaces it.
import fs from 'node:fs';
import path from 'node:path';
import { makeFixture } from './make_fixture.mjs';
import { startFixtureServer } from './fixture_server.mjs';

const CAUSE = "no connection to Yahoo (Couldn't connect to server)";

function patchQuality(dir, fields) {
  const file = path.join(dir, 'ff_data', 'data_quality.json');
  const q = JSON.parse(fs.readFileSync(file, 'utf8'));
  fs.writeFileSync(file, JSON.stringify({ ...q, ...fields }));
}

async function openPage(context, url) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(`${url}index.html`);
  // The fixture server asks for the risk notice again; acknowledge it so buttons can be used.
  const risk = await page.waitForSelector('#risk-modal:not([hidden])', { timeout: 15000 }).catch(() => null);
  if (risk) { await page.click('#risk-accept'); await page.waitForSelector('#risk-modal', { state: 'hidden' }); }
  return page;
}

export async function checkOutage(context, dir, { check, copyAppFolder, OUT }) {
  copyAppFolder(dir);
  fs.rmSync(path.join(dir, 'orvanta'), { force: true });
  makeFixture(dir, { fx: false });
  patchQuality(dir, { refresh_outage: { cause: CAUSE, stored_through: '2026-09-11' }, simulated: true });
  const { server, url } = await startFixtureServer(dir, { fx: false });
  try {
    // Stored data shown after an outage: banner with date and reason; the simulated badge.
    let page = await openPage(context, url);
    await page.waitForSelector('#data-status', { timeout: 15000 });
    const banner = await page.textContent('#data-status');
    check(banner.includes('data not refreshed — showing stored data through 2026-09-11'), `outage banner text: ${banner}`);
    check(banner.includes(CAUSE), `outage banner names no reason: ${banner}`);
    check((await page.textContent('#simulated-badge')) === 'simulated data', 'simulated data badge missing');
    check(await page.isHidden('#data-empty'), 'empty state shown although stored data exists');
    await page.screenshot({ path: path.join(OUT, 'outage-banner.png') });
    check(page.errors.length === 0, `script errors with the outage banner: ${page.errors.join(' | ')}`);
    await page.close();

    // First run without network: nothing stored. The empty state replaces the charts and its
    // Refresh button brings the next data set, which has no outage and no simulated mark.
    makeFixture(dir, { fx: false, version: '20260914190000' });
    patchQuality(dir, { refresh_outage: { cause: CAUSE, stored_through: null } });
    page = await openPage(context, url);
    await page.waitForSelector('#data-empty', { timeout: 15000 });
    check(await page.isHidden('#view'), 'charts shown beside the empty state');
    check(await page.isHidden('#data-status'), 'outage banner shown without stored data');
    const empty = await page.textContent('#data-empty');
    check(empty.includes(CAUSE), `empty state does not say what happened: ${empty}`);
    check(empty.includes('make demo'), `empty state does not point to the offline demo: ${empty}`);
    await page.screenshot({ path: path.join(OUT, 'outage-first-run.png') });
    await page.click('#data-empty-refresh');
    await page.waitForSelector('#data-empty', { state: 'detached', timeout: 30000 });
    check(await page.isVisible('#view'), 'charts not shown after a successful refresh');
    check(await page.isHidden('#simulated-badge'), 'simulated badge on real data');
    check(page.errors.length === 0, `script errors on the first-run outage path: ${page.errors.join(' | ')}`);
    await page.close();
  } finally {
    server.close();
  }
}
