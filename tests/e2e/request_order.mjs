// Checks of the order of the page's first requests: the opening market's first step (its head on
// the daily timeframe, its chart part on the longer ones) is asked for before any side file
// (data_quality.json, screener.json, three_three_log.json), and nothing is asked for on the way
// to the first candles but the page, its one script (and its one stylesheet where the page links
// it rather than holding it), config.js and that first step: no source module, no side file, no
// API check. When the launcher wrote the market's head into the page, not even that step.
import { SCRIPT, STYLESHEET } from '../../frontend/build.mjs';

const SIDE_FILE = /\/ff_data\/(data_quality|screener|three_three_log)\.json$/;

// The page's requests and responses in the order the browser reports them.
export function recordTraffic(page) {
  const events = [];
  page.on('request', (r) => events.push({ kind: 'request', url: new URL(r.url()) }));
  page.on('response', (r) => events.push({ kind: 'response', url: new URL(r.url()) }));
  return events;
}

// The addresses the page asked for before the first candles of `key` were drawn (its resource
// timing against the "market-candles" mark), the page itself first; null when none were drawn.
export function requestsBeforeCandles(page, key) {
  return page.evaluate((k) => {
    const mark = performance.getEntriesByName('market-candles').find((e) => e.detail === k);
    if (!mark) return null;
    const nav = performance.getEntriesByType('navigation')[0];
    return [nav.name, ...performance.getEntriesByType('resource').filter((e) => e.startTime < mark.startTime).map((e) => e.name)];
  }, key);
}

const isChart = (u, key) => u.pathname.endsWith('/api/market') && u.searchParams.get('key') === key && ['head', 'chart'].includes(u.searchParams.get('part'));

// What may be asked for before the first candles, by kind.
function kindOf(u, key) {
  if (u.pathname === '/' || u.pathname.endsWith('/index.html')) return 'page';
  if (u.pathname.endsWith(`/${STYLESHEET}`)) return 'stylesheet';
  if (u.pathname.endsWith(`/${SCRIPT}`)) return 'script';
  if (u.pathname.endsWith('/ff_data/config.js')) return 'config';
  if (isChart(u, key)) return 'chart';
  return null;
}

// The market whose head the launcher wrote into the page, or null.
export function heldHead(page) {
  return page.evaluate(() => {
    const tag = document.getElementById('orvanta-head');
    try { return tag ? JSON.parse(tag.textContent).key : null; } catch { return 'unreadable'; }
  });
}

// `events` from recordTraffic, `before` from requestsBeforeCandles. `early`: the chart part must
// have been asked for before config.js answered (the page knew the market without it). `held`:
// the page held the market's head (heldHead), so nothing is asked for it before the candles.
export function checkFirstRequests({ events, before, key, check, label, early = false, held = false }) {
  const requests = events.filter((e) => e.kind === 'request');
  const chart = requests.findIndex((e) => isChart(e.url, key));
  const side = requests.findIndex((e) => SIDE_FILE.test(e.url.pathname));
  if (held) {
    check(chart < 0, `${label}: the page held the head of ${key} and asked for ${requests[chart] && requests[chart].url.search}`);
    if (!check(Array.isArray(before), `${label}: no first candles of ${key} were drawn`)) return;
    const urls = before.map((u) => new URL(u)), kinds = urls.map((u) => kindOf(u, key));
    check(kinds[0] === 'page' && kinds.every((k) => k && k !== 'chart') && new Set(kinds).size === kinds.length && urls.length <= 4,
      `${label}: ${urls.length} requests before the first candles (${urls.map((u) => u.pathname + u.search).join(', ')}), expected the page and at most its script, stylesheet and config.js`);
    return;
  }
  if (!check(chart >= 0, `${label}: the chart part of ${key} was never asked for`)) return;
  check(side < 0 || chart < side, `${label}: ${requests[side] && requests[side].url.pathname} was asked for before the chart part of ${key}`);
  check(requests.filter((e) => isChart(e.url, key)).length === 1, `${label}: the chart part of ${key} was asked for more than once`);
  if (early) {
    const sent = events.findIndex((e) => e.kind === 'request' && isChart(e.url, key));
    const config = events.findIndex((e) => e.kind === 'response' && e.url.pathname.endsWith('/ff_data/config.js'));
    check(config < 0 || sent < config, `${label}: the chart part waited for config.js`);
  }
  if (!check(Array.isArray(before), `${label}: no first candles of ${key} were drawn`)) return;
  const urls = before.map((u) => new URL(u));
  const modules = urls.filter((u) => /\.m?js$/.test(u.pathname) && kindOf(u, key) !== 'script' && kindOf(u, key) !== 'config');
  check(modules.length === 0, `${label}: module files on the way to the first candles: ${modules.map((u) => u.pathname).join(', ')}`);
  const others = urls.filter((u) => !kindOf(u, key) && !modules.includes(u));
  check(others.length === 0, `${label}: other requests on the way to the first candles: ${others.map((u) => u.pathname + u.search).join(', ')}`);
  const kinds = urls.map((u) => kindOf(u, key));
  check(['page', 'script', 'config', 'chart'].every((k) => kinds.includes(k)) && new Set(kinds).size === kinds.length && urls.length <= 5,
    `${label}: ${urls.length} requests before the first candles (${urls.map((u) => u.pathname).join(', ')}), expected the page, its script, config.js and the chart part once each`);
}
