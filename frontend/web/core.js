// Shared plumbing of the dashboard: data loading (config.js, category files, side files), the
// small JSON API client, date helpers and number formatting. No DOM work beyond tiny helpers.

export const DATA_DIR = 'ff_data';

// ---------- DOM helpers ----------
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
    else if (k === 'dataset') Object.assign(node.dataset, v);
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}
export const $ = (sel, root = document) => root.querySelector(sel);
// replaceChildren without the pitfall of the DOM call, which writes null and undefined as the
// text "null" and "undefined": those (and false) are skipped.
export function fill(node, ...children) {
  node.replaceChildren(...children.flat().filter((c) => c !== null && c !== undefined && c !== false));
  return node;
}

// ---------- numbers ----------
export function isNum(v) { return typeof v === 'number' && Number.isFinite(v); }

// en-US grouping done by hand: the first Intl.NumberFormat of a page (toLocaleString with a
// locale) loads the locale data, which costs more than drawing the first chart.
function grouped(fixed) {
  const neg = fixed.startsWith('-');
  const body = neg ? fixed.slice(1) : fixed;
  const dot = body.indexOf('.');
  const int = dot < 0 ? body : body.slice(0, dot);
  let out = '';
  for (let i = 0; i < int.length; i++) out += (i > 0 && (int.length - i) % 3 === 0 ? ',' : '') + int[i];
  return (neg ? '-' : '') + out + (dot < 0 ? '' : body.slice(dot));
}
// Rounds half away from zero on the number's shortest decimal form (1.005 -> 1.01), as Intl does.
function toFixedHalfUp(v, d) {
  const a = Math.abs(v), text = String(a);
  if (text.includes('e')) return v.toFixed(d);
  const r = Math.round(Number(`${text}e${d}`)) / 10 ** d;
  return (v < 0 && r > 0 ? '-' : '') + r.toFixed(d);
}
export function fmtPrice(v, decimals) {
  if (!isNum(v)) return '—';
  const d = Number.isInteger(decimals) ? Math.min(Math.max(decimals, 0), 8) : autoDecimals(v);
  return grouped(toFixedHalfUp(v, d));
}
export function autoDecimals(v) {
  const a = Math.abs(v);
  return a >= 10 ? 2 : a >= 1 ? 4 : a >= 0.01 ? 5 : 7;
}
// Price ticks of the markets as the catalogue sets them, so a view formats a market's price the
// same way whether or not that market's payload has been loaded before.
const MARKET_DECIMALS = {
  wti_crude: 2, brent_crude: 2, natural_gas: 3, gold: 1, silver: 3, copper: 4, platinum: 1, corn: 2, wheat: 2,
  soybeans: 2, soybean_oil: 2, sugar: 2, coffee: 2, gasoline: 4, cotton: 2, orange_juice: 2, cocoa: 0,
  live_cattle: 3, feeder_cattle: 3, lean_hogs: 3, class_iii_milk: 2, es_sp500: 2, nq_nasdaq: 2, ym_dow: 0,
  rty_russell: 2, usdx: 3, eur_fx: 5, gbp_fx: 4, cad_fx: 5, jpy_fx: 7, chf_fx: 4, aud_fx: 4, nzd_fx: 4,
  zb_tbond: 4, zn_10y: 4, zf_5y: 4, zt_2y: 4, bitcoin: 2, ethereum: 2,
};
// Treasury futures are quoted in 32nds of a point; the value is the finest tick as a fraction of
// a point (64: halves of a 32nd, 128: quarters).
const THIRTY_SECONDS = { zb_tbond: 32, zn_10y: 64, zf_5y: 128, zt_2y: 128 };

// 106.765625 -> "106'24" (32nds), "106'245" (halves), "106'242" / "106'247" (quarters).
export function fmt32(v, denom = 32) {
  if (!isNum(v)) return '—';
  const ticks = Math.round(Math.abs(v) * denom);
  const perThirtySecond = denom / 32;
  const whole = Math.floor(ticks / denom), rem = ticks - whole * denom;
  const t32 = Math.floor(rem / perThirtySecond), part = rem - t32 * perThirtySecond;
  let out = `${grouped(String(whole))}'${String(t32).padStart(2, '0')}`;
  if (perThirtySecond > 1) out += ['0', '2', '5', '7'][(part * 4) / perThirtySecond] ?? '0';
  return (v < 0 && ticks ? '-' : '') + out;
}

// How one market's prices are written: `text` for the screen, `title` the decimal form shown on
// hover where the screen form is not decimal, `dec` the decimals of the chart axis.
export function priceFormatter(key, tickDecimals) {
  const dec = Number.isInteger(tickDecimals) ? tickDecimals : MARKET_DECIMALS[key];
  const denom = THIRTY_SECONDS[key] || 0;
  return {
    dec, denom,
    text: (v) => (denom ? fmt32(v, denom) : fmtPrice(v, dec)),
    title: (v) => (denom && isNum(v) ? fmtPrice(v, Math.max(dec ?? 4, 4)) : null),
    signed: (v) => (isNum(v) ? `${v > 0 ? '+' : ''}${denom ? fmt32(v, denom) : fmtPrice(v, dec)}` : '—'),
  };
}

export function fmtInt(v) { return isNum(v) ? grouped(Math.round(v).toFixed(0)) : '—'; }
export function fmtCompact(v) {
  if (!isNum(v)) return '—';
  const a = Math.abs(v);
  if (a >= 1e9) return (v / 1e9).toFixed(2) + 'B';
  if (a >= 1e6) return (v / 1e6).toFixed(2) + 'M';
  if (a >= 1e4) return (v / 1e3).toFixed(1) + 'K';
  return grouped(Math.round(v).toFixed(0));
}
export function fmtPct(v, digits = 2) {
  if (!isNum(v)) return '—';
  return (v > 0 ? '+' : '') + v.toFixed(digits) + '%';
}
export function signClass(v) { return !isNum(v) || v === 0 ? 'flat' : v > 0 ? 'up' : 'down'; }

// ---------- dates (ISO text, compared as text) ----------
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
export const MONTH_NAMES = MONTHS;
const CUM = [0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334];

export function isoDay(s) { return typeof s === 'string' && /^\d{4}-\d{2}-\d{2}/.test(s) ? s.slice(0, 10) : null; }
export function parseIso(s) {
  const d = isoDay(s);
  if (!d) return null;
  const t = Date.UTC(+d.slice(0, 4), +d.slice(5, 7) - 1, +d.slice(8, 10));
  return Number.isNaN(t) ? null : t;
}
export function toIso(ms) { return new Date(ms).toISOString().slice(0, 10); }
export function todayIso() {
  const n = new Date();
  return `${n.getFullYear()}-${String(n.getMonth() + 1).padStart(2, '0')}-${String(n.getDate()).padStart(2, '0')}`;
}
export function daysBetween(a, b) {
  const x = parseIso(a), y = parseIso(b);
  return x === null || y === null ? null : Math.round((y - x) / 86400000);
}
export function addDaysIso(s, n) { const t = parseIso(s); return t === null ? null : toIso(t + n * 86400000); }
// Day of year 0..364 without 29 February (which reads as 58).
export function dayOfYear(s) {
  const d = isoDay(s);
  if (!d) return null;
  const m = +d.slice(5, 7), day = +d.slice(8, 10);
  if (!(m >= 1 && m <= 12) || !(day >= 1 && day <= 31)) return null;
  if (m === 2 && day === 29) return 58;
  return CUM[m - 1] + day - 1;
}
// The calendar label of a day of year in a common year.
export function doyLabel(doy) {
  const t = Date.UTC(2021, 0, 1) + doy * 86400000;
  const d = new Date(t);
  return `${MONTHS[d.getUTCMonth()]} ${d.getUTCDate()}`;
}
export function fmtDate(s) {
  const d = isoDay(s);
  if (!d) return '—';
  return `${MONTHS[+d.slice(5, 7) - 1]} ${+d.slice(8, 10)}, ${d.slice(0, 4)}`;
}
// "in 3 days", "tomorrow", "today", "2 days ago" relative to today's local date.
export function relDays(s, today = todayIso()) {
  const n = daysBetween(today, s);
  if (n === null) return '—';
  if (n === 0) return 'today';
  if (n === 1) return 'tomorrow';
  if (n === -1) return 'yesterday';
  if (n > 0) return n < 14 ? `in ${n} days` : n < 60 ? `in ${Math.round(n / 7)} weeks` : `in ${Math.round(n / 30.4)} months`;
  const m = -n;
  return m < 14 ? `${m} days ago` : m < 60 ? `${Math.round(m / 7)} weeks ago` : `${Math.round(m / 30.4)} months ago`;
}

// ---------- data files ----------
// config.js is a script ("window.__CONFIG__ = {...};"); it is read as text so a new data set can be
// picked up without reloading the page.
export function parseConfigText(text) {
  const t = String(text || '').trim();
  const m = /^window\.__CONFIG__\s*=\s*([\s\S]*?);?\s*$/.exec(t);
  if (!m) throw new Error('config.js has an unexpected form');
  const cfg = JSON.parse(m[1]);
  if (!cfg || typeof cfg !== 'object' || !cfg.index || typeof cfg.index !== 'object') throw new Error('config.js has no market index');
  return cfg;
}

// Requests index.html sent before the scripts ran (fetch promises), each taken over once.
const earlyRequests = (typeof window !== 'undefined' && window.__orvantaEarly) || {};
export function takeEarly(name) {
  const p = earlyRequests[name] || null;
  delete earlyRequests[name];
  return p;
}

export async function loadConfig() {
  const r = await (takeEarly('config') || fetch(`${DATA_DIR}/config.js`, { cache: 'no-store' }));
  if (!r.ok) { const e = new Error(`config.js: HTTP ${r.status}`); e.status = r.status; throw e; }
  return parseConfigText(await r.text());
}

// Category files are large; each is fetched once per data version and kept.
const categoryCache = new Map();
export function clearDataCache() { categoryCache.clear(); sideCache.clear(); marketCache.clear(); chartCache.clear(); }
export function loadCategory(slug, version) {
  const k = `${slug}@${version}`;
  if (!categoryCache.has(k)) {
    const p = fetch(`${DATA_DIR}/data_${encodeURIComponent(slug)}.json?v=${encodeURIComponent(version || '')}`)
      .then((r) => { if (!r.ok) throw new Error(`data_${slug}.json: HTTP ${r.status}`); return r.json(); })
      .then((j) => (j && typeof j === 'object' && !Array.isArray(j) ? j : {}));
    p.catch(() => categoryCache.delete(k));
    categoryCache.set(k, p);
  }
  return categoryCache.get(k);
}

// One market's payload. With the launcher's API it comes from api/market (the market's member of
// its category file, gzip on the wire), so a market is drawn without fetching and parsing the
// whole category file; without the API, or when an answer fails, the category file stands in.
// A market opened cold comes in two steps: first what the header and the price chart need, then
// the whole payload. On the daily timeframe the first step is the head part (the chart part with
// the price history and summed volume cut to their last rows, a few tens of kilobytes), followed
// by the whole payload; on the longer timeframes, which show years of history at once, it is the
// chart part (all but the heavy series), followed by the panels part (open interest, spread, COT,
// seasonal history), merged into the whole. The last MARKET_CACHE_MAX payloads are kept.
const marketCache = new Map();   // whole payloads, `${key}@${version}` -> promise
const chartCache = new Map();    // first steps of markets not yet whole (each promise's .part: 'head' or 'chart')
const MARKET_CACHE_MAX = 16;
function marketRequest(key, part) {
  return fetch(`api/market?key=${encodeURIComponent(key)}${part ? `&part=${part}` : ''}`, { cache: 'no-store' });
}
function marketFromAnswer(j, key) {
  return j && j.key === key && j.market && typeof j.market === 'object' && !Array.isArray(j.market) ? j.market : null;
}
function marketOf(response, key) {
  if (!response.ok) return null;
  return response.json().then((j) => marketFromAnswer(j, key));
}
// The first step's part for the timeframe the page shows (index.html makes the same choice).
export function firstPart() {
  let tf = 'D';
  try { tf = localStorage.getItem('orvanta.tf') || 'D'; } catch { /* storage off */ }
  return tf === 'D' ? 'head' : 'chart';
}
function remember(map, k, p) {
  p.catch(() => map.delete(k));
  map.delete(k);
  map.set(k, p);
  while (map.size > MARKET_CACHE_MAX) map.delete(map.keys().next().value);
  return p;
}
function fromCategory(key, slug, version) {
  const p = loadCategory(slug, version).then((cat) => obj(cat[key]));
  return remember(marketCache, `${key}@${version}`, p);
}
function mergeParts(chart, panels) {
  return { ...chart, ...panels, continuous_contract: { ...obj(chart.continuous_contract), ...obj(panels.continuous_contract) } };
}
// Starts asking for the first step of the market the page opens on before the API check is
// done; the next loadMarketChart of that key takes the answer over. The early answer is held
// parsed (a promise of the answer's JSON or null), as index.html holds its own.
export function fetchMarketEarly(key) {
  if (!key || earlyRequests.marketKey === key) return;
  earlyRequests.marketKey = key;
  earlyRequests.marketPart = firstPart();
  earlyRequests.market = marketRequest(key, earlyRequests.marketPart).then((r) => (r.ok ? r.json() : null));
  earlyRequests.market.catch(() => {});
}
// What the price chart needs: the whole payload when it is at hand, else the first step.
export function loadMarketChart(key, slug, version, { useApi = true } = {}) {
  const k = `${key}@${version}`;
  if (marketCache.has(k)) return loadMarket(key, slug, version, { useApi });
  if (chartCache.has(k)) return chartCache.get(k);
  // An answer asked for early is used even before the API check has told that the API is there.
  const early = earlyRequests.marketKey === key ? earlyRequests.marketPart : null;
  const sent = early ? takeEarly('market') : null;
  if (!useApi && !sent) return fromCategory(key, slug, version);
  const part = sent ? early : firstPart();
  const p = (sent ? sent.then((j) => marketFromAnswer(j, key)) : marketRequest(key, part).then((r) => marketOf(r, key)))
    .then((m) => m || fromCategory(key, slug, version), () => fromCategory(key, slug, version));
  p.part = part;
  return remember(chartCache, k, p);
}
// The whole payload.
export function loadMarket(key, slug, version, { useApi = true } = {}) {
  const k = `${key}@${version}`;
  const held = marketCache.get(k);
  if (held) return remember(marketCache, k, held);
  const chart = chartCache.get(k);
  if (!useApi && !chart) return fromCategory(key, slug, version);
  const whole = () => marketRequest(key, null).then((r) => marketOf(r, key))
    .then((m) => m || loadCategory(slug, version).then((cat) => obj(cat[key])));
  const p = chart && chart.part === 'chart'
    ? Promise.all([chart, marketRequest(key, 'panels').then((r) => marketOf(r, key))])
      .then(([c, panels]) => (panels ? mergeParts(c, panels) : loadCategory(slug, version).then((cat) => obj(cat[key]))))
    : whole();
  p.then(() => chartCache.delete(k), () => {});
  return remember(marketCache, k, p.catch(() => loadCategory(slug, version).then((cat) => obj(cat[key]))));
}
export function hasMarket(key, version) { return marketCache.has(`${key}@${version}`); }

const sideCache = new Map();
// Side files are asked for only once `until` has settled: the page holds them back until its
// opening view has drawn the first candles, so they never compete with the chart's request.
let sideFilesHeld = Promise.resolve();
export function holdSideFiles(until) { sideFilesHeld = Promise.resolve(until).catch(() => {}); }
// screener.json, three_three_log.json, data_quality.json: missing or broken files read as `fallback`.
export function loadSideFile(name, version, fallback) {
  const k = `${name}@${version}`;
  if (!sideCache.has(k)) {
    sideCache.set(k, sideFilesHeld.then(() => fetch(`${DATA_DIR}/${name}?v=${encodeURIComponent(version || '')}`))
      .then((r) => (r.ok ? r.json() : fallback))
      .catch(() => fallback));
  }
  return sideCache.get(k);
}

// ---------- API ----------
export class ApiError extends Error {
  constructor(status, body) {
    super((body && body.error) || `HTTP ${status}`);
    this.status = status; this.body = body;
  }
}
export async function api(path, { method = 'GET', signal } = {}) {
  const r = await fetch(`api/${path}`, { method, cache: 'no-store', signal });
  let body = null;
  const type = r.headers.get('content-type') || '';
  if (type.includes('json')) { try { body = await r.json(); } catch { body = null; } }
  if (!r.ok) throw new ApiError(r.status, body);
  return body;
}

// ---------- series helpers ----------
export function arr(v) { return Array.isArray(v) ? v : []; }
export function obj(v) { return v && typeof v === 'object' && !Array.isArray(v) ? v : {}; }

// Valid OHLC bars with a date, ascending, one per date (the later one wins).
export function cleanBars(rows) {
  const out = [];
  for (const b of arr(rows)) {
    const d = isoDay(b && b.date);
    if (!d || !isNum(b.close)) continue;
    const o = isNum(b.open) ? b.open : b.close;
    const h = isNum(b.high) ? b.high : Math.max(o, b.close);
    const l = isNum(b.low) ? b.low : Math.min(o, b.close);
    const bar = { time: d, open: o, high: Math.max(h, o, b.close), low: Math.min(l, o, b.close), close: b.close, volume: isNum(b.volume) ? b.volume : null };
    if (out.length && out[out.length - 1].time >= d) {
      if (out[out.length - 1].time === d) out[out.length - 1] = bar;
      continue;
    }
    out.push(bar);
  }
  return out;
}

// Bucket key of a date for a timeframe: D (itself), W (Monday of its week), M, Q.
export function bucketOf(d, tf) {
  if (tf === 'W') {
    const t = parseIso(d), wd = (new Date(t).getUTCDay() + 6) % 7;
    return toIso(t - wd * 86400000);
  }
  if (tf === 'M') return `${d.slice(0, 7)}-01`;
  if (tf === 'Q') {
    const q = Math.floor((+d.slice(5, 7) - 1) / 3) * 3 + 1;
    return `${d.slice(0, 4)}-${String(q).padStart(2, '0')}-01`;
  }
  return d;
}

export function aggregate(bars, tf) {
  if (tf === 'D') return bars;
  const out = [];
  for (const b of bars) {
    const k = bucketOf(b.time, tf);
    const cur = out[out.length - 1];
    if (cur && cur.time === k) {
      cur.high = Math.max(cur.high, b.high); cur.low = Math.min(cur.low, b.low); cur.close = b.close;
      cur.volume = (cur.volume ?? 0) + (b.volume ?? 0); cur.last = b.time;
    } else out.push({ time: k, open: b.open, high: b.high, low: b.low, close: b.close, volume: b.volume, last: b.time });
  }
  return out;
}

export function isSuspectVolume(r) {
  return !!(r && (r.suspect === true || r.source === 'yfinance_volume_suspect_low'));
}
