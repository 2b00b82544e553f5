// Page bootstrap: loads config.js, builds the sidebar (categories in index order), routes between
// the market, screener and currencies views, runs the refresh button with its progress bar,
// the risk notice and the about panel, and picks up a new data set when dataVersion changes.
import { el, $, obj, arr, isNum, priceFormatter, fmtPct, signClass, fmtDate, api, ApiError, loadConfig, loadCategory, loadMarket, loadMarketChart, hasMarket, fetchMarketEarly, takeEarly, loadSideFile, holdSideFiles, clearDataCache } from './core.js';
import { MarketView, clearContractCache } from './market.js';
import { ScreenerView } from './screener.js';
import { ForexView } from './forex.js';
import { searchMarkets } from './search.js';
import { LivePoller } from './live.js';

const RISK_TEXT = [
  'Orvanta is a research tool. It shows end-of-day market data, seasonal statistics and positioning signals for information only.',
  'Nothing shown here is investment advice or a recommendation to buy or sell any futures contract. Futures trading carries a high risk of loss, including losses larger than the money deposited.',
  'Data come from public third-party sources and may be delayed, incomplete or wrong. Live prices are display-only and are not stored. Seasonal tendencies and 3/3 setups describe the past and do not predict the future.',
  'You are solely responsible for your own trading decisions.',
];

const state = {
  cfg: null, view: null, route: null, apiOk: null, refreshTimer: null,   // apiOk: null until checked
};
const live = new LivePoller();

// The first candles come first. Until the opening view has drawn its price chart (or has failed,
// or is no market view) the page asks the server for nothing else: the side files
// (data_quality.json, screener.json, three_three_log.json), the API check, the panels and the
// live quote all wait for `firstView`.
let openFirstView;
const firstView = new Promise((resolve) => { openFirstView = resolve; });
holdSideFiles(firstView);
live.disabled = true;   // until the API check has answered
const apiReady = firstView
  .then(() => fetch('api/version', { cache: 'no-store' }))
  .then((r) => r.ok, () => false)
  .then((ok) => {
    state.apiOk = ok;
    live.disabled = !ok;
    if (ok && live.targets.size) live.schedule(300);
    return ok;
  });

function ctx() {
  const v = state.cfg.dataVersion;
  return {
    cfg: state.cfg,
    live,
    loadCategory: (slug) => loadCategory(slug, v),
    // The whole payload is asked for once the price chart stands (a market view asks right after
    // drawing it), so asking opens the way for the rest; the answer is handed over after the API
    // check, so that what the view does next with hasApi() sees the real answer. Before the
    // check the API is assumed: a failed answer falls back to the category file.
    loadMarket: (key) => {
      openFirstView();
      return Promise.all([loadMarket(key, obj(state.cfg.index[key]).slug, v, { useApi: state.apiOk !== false }), apiReady]).then(([m]) => m);
    },
    loadMarketChart: (key) => loadMarketChart(key, obj(state.cfg.index[key]).slug, v, { useApi: state.apiOk !== false }),
    hasMarket: (key) => hasMarket(key, v),
    quality: loadSideFile('data_quality.json', v, {}),
    log: loadSideFile('three_three_log.json', v, {}),
    screener: loadSideFile('screener.json', v, []),
    navigate: (hash) => { if (location.hash === hash) route(); else location.hash = hash; },
    hasApi: () => state.apiOk,
  };
}

// ---------- sidebar ----------
function marketKeys() { return Object.keys(state.cfg.index); }

function buildSidebar() {
  const nav = $('#market-nav');
  nav.replaceChildren();
  const groups = new Map();
  for (const [key, e] of Object.entries(state.cfg.index)) {
    const cat = obj(e).category || 'Other';
    if (!groups.has(cat)) groups.set(cat, []);
    groups.get(cat).push([key, obj(e)]);
  }
  const collapsed = new Set(JSON.parse(localStorage.getItem('orvanta.collapsed') || '[]'));
  for (const [cat, items] of groups) {
    const list = el('ul', { class: 'mkt-list' }, items.map(([key, e]) => el('li', {},
      el('a', { class: 'mkt-link', href: `#/m/${key}`, 'data-key': key, 'data-cat': cat, onclick: () => { state.focusHeading = location.hash !== `#/m/${key}`; } },
        el('span', { class: 'nm33' }, el('span', { class: 'nm', text: e.display_name || key })), el('span', { class: 'px', 'data-px': key }), el('span', { class: 'chg', 'data-chg': key })))));
    const head = el('button', { class: 'cat-head', 'aria-expanded': String(!collapsed.has(cat)), 'data-cat': cat,
      onclick: () => {
        const open = head.getAttribute('aria-expanded') !== 'true';
        head.setAttribute('aria-expanded', String(open));
        if (open) collapsed.delete(cat); else collapsed.add(cat);
        localStorage.setItem('orvanta.collapsed', JSON.stringify([...collapsed]));
      } }, el('span', { class: 'caret', text: '▸' }), el('span', { text: cat }), el('span', { class: 'count', text: String(items.length) }));
    nav.append(el('div', { class: 'cat' }, head, list));
  }
  ctx().screener.then((rows) => {
    for (const r of arr(rows)) {
      if (!r || !r.key) continue;
      const px = nav.querySelector(`[data-px="${CSS.escape(r.key)}"]`), ch = nav.querySelector(`[data-chg="${CSS.escape(r.key)}"]`);
      if (px) px.textContent = isNum(r.last) ? priceFormatter(r.key).text(r.last) : '';
      if (ch) { ch.textContent = isNum(r.change_pct) ? fmtPct(r.change_pct, 1) : ''; ch.className = `chg ${signClass(r.change_pct)}`; }
      const link = nav.querySelector(`[data-key="${CSS.escape(r.key)}"]`);
      if (link && Math.abs(r.score) === 3) {
        // The 3/3 mark stands beside the name (a long name is shortened, the mark stays) and is
        // read out with the link.
        const bull = r.score > 0, words = `3/3 ${bull ? 'bullish' : 'bearish'} setup`;
        link.classList.add(bull ? 'is33-bull' : 'is33-bear');
        link.querySelector('.nm33').append(el('span', { class: `s33 ${bull ? 'bull' : 'bear'}`, role: 'img', 'aria-label': words, title: words, text: '●' }));
      }
    }
  });
  filterSidebar($('#market-filter').value);
}

// Shows the markets that match the search box; category counts say how many of each match,
// categories without a match go away, and an empty result says so. A new query starts the
// keyboard mark afresh.
function filterSidebar(q) {
  const hits = searchMarkets(state.cfg.index, q);
  const set = hits && new Set(hits);
  for (const a of document.querySelectorAll('.mkt-link')) a.parentElement.hidden = !!set && !set.has(a.dataset.key);
  for (const c of document.querySelectorAll('#market-nav .cat')) {
    const shown = c.querySelectorAll('li:not([hidden])').length;
    c.classList.toggle('filtered', !!set);
    c.hidden = !!set && !shown;
    c.querySelector('.count').textContent = String(shown);
  }
  for (const a of document.querySelectorAll('.mkt-link.kbd')) a.classList.remove('kbd');
  let none = $('#market-none');
  if (!none) { none = el('div', { id: 'market-none', class: 'empty-inline', role: 'status' }); $('#market-nav').before(none); }
  none.hidden = !set || set.size > 0;
  none.textContent = set && !set.size ? `No matches for "${String(q).trim()}"` : '';
}

// Arrow keys in the search box move a mark through the shown markets; Enter opens the marked
// one (or the first).
function searchKey(e) {
  const links = [...document.querySelectorAll('.mkt-link')].filter((a) => !a.parentElement.hidden);
  const cur = links.findIndex((a) => a.classList.contains('kbd'));
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    e.preventDefault();
    if (!links.length) return;
    const next = cur < 0 ? (e.key === 'ArrowDown' ? 0 : links.length - 1) : (cur + (e.key === 'ArrowDown' ? 1 : -1) + links.length) % links.length;
    if (cur >= 0) links[cur].classList.remove('kbd');
    links[next].classList.add('kbd');
    links[next].scrollIntoView({ block: 'nearest' });
  } else if (e.key === 'Enter') {
    const a = links[cur >= 0 ? cur : 0];
    if (a) { e.preventDefault(); state.focusHeading = location.hash !== a.getAttribute('href'); location.hash = a.getAttribute('href'); }
  }
}

function markActive() {
  for (const a of document.querySelectorAll('.mkt-link, .view-link')) {
    const on = (state.route.kind === 'm' && a.dataset.key === state.route.key) || (!!a.dataset.view && a.dataset.view === state.route.kind);
    a.classList.toggle('active', on);
    if (on) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
    if (on && a.classList.contains('mkt-link')) {
      const head = a.closest('.cat').querySelector('.cat-head');
      if (head.getAttribute('aria-expanded') !== 'true') head.click();
      a.scrollIntoView({ block: 'nearest' });
    }
  }
}

// ---------- routing ----------
function parseRoute() {
  const h = decodeURIComponent(location.hash.replace(/^#\/?/, ''));
  if (h === 'screener') return { kind: 'screener' };
  if (h === 'fx' || h === 'currencies') return { kind: 'fx' };
  const m = /^m\/(.+)$/.exec(h);
  if (m && state.cfg.index[m[1]]) return { kind: 'm', key: m[1] };
  if (m) return { kind: 'unknown', key: m[1] };
  const first = state.cfg.index[state.cfg.firstKey] ? state.cfg.firstKey : marketKeys()[0];
  return first ? { kind: 'm', key: first } : { kind: 'screener' };
}

async function route() {
  if (!state.cfg) return;
  state.route = parseRoute();
  markActive();
  const host = $('#view');
  if (state.view) state.view.destroy();
  live.set([]);
  const c = ctx();
  // A market opened from the sidebar or the search box takes the keyboard focus to its heading.
  const focusHeading = state.focusHeading;
  state.focusHeading = false;
  if (focusHeading) c.onHeading = focusMain;
  if (state.route.kind !== 'm') openFirstView();
  try {
    if (state.route.kind === 'm') {
      // The launcher writes this market's head into the page next time (a reload draws at once).
      document.cookie = `orvanta_open=${encodeURIComponent(state.route.key)}; path=/; max-age=31536000; SameSite=Strict`;
      state.view = new MarketView(host, c); await state.view.show(state.route.key); document.title = `${state.cfg.index[state.route.key].display_name} · Orvanta`;
    }
    else if (state.route.kind === 'unknown') { showUnknownMarket(host, state.route.key); document.title = 'No such market · Orvanta'; if (focusHeading) focusMain(); }
    else if (state.route.kind === 'screener') { state.view = new ScreenerView(host, c); await state.view.show(); document.title = 'Screener · Orvanta'; }
    else { state.view = new ForexView(host, c); await state.view.show(); document.title = 'Currencies · Orvanta'; }
  } catch (e) {
    console.warn(e);
    host.replaceChildren(el('div', { class: 'error-block' }, `Could not show this view: ${e.message}`));
  }
  openFirstView();
  host.dataset.ready = `${state.route.kind}:${state.route.key || ''}:${state.cfg.dataVersion}`;
}

// An address naming no market of this data set: says so and lists the markets to open.
function showUnknownMarket(host, key) {
  state.view = null;
  const items = marketKeys().map((k) => el('li', {}, el('a', { href: `#/m/${k}`, text: obj(state.cfg.index[k]).display_name || k })));
  host.replaceChildren(el('div', { class: 'unknown-market', id: 'unknown-market' },
    el('h1', { tabindex: '-1', id: 'market-heading', text: `No market named “${key}”` }),
    el('p', { class: 'muted', text: 'The address names a market this data set does not hold. Open one of these:' }),
    el('ul', {}, items)));
}

// The heading of the view (a market's name), which takes the focus after a market is opened
// from the sidebar or the search box; the main region when there is none.
function focusMain() {
  const target = document.getElementById('market-heading') || $('#view');
  target.focus({ preventScroll: true });
}

function step(delta) {
  const links = [...document.querySelectorAll('.mkt-link')].filter((a) => !a.parentElement.hidden);
  if (!links.length) return;
  let i = links.findIndex((a) => a.classList.contains('active'));
  i = i < 0 ? 0 : (i + delta + links.length) % links.length;
  location.hash = `#/m/${links[i].dataset.key}`;
  links[i].focus({ preventScroll: true });
}

function onKey(e) {
  if (e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey) return;
  const t = e.target;
  const typing = t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable);
  if (e.key === 'Escape') {
    if (closeModal()) return;
    if (typing) { t.blur(); return; }
    if (state.view instanceof MarketView && state.view.contract) state.view.drawMain();
    return;
  }
  if (typing || document.querySelector('.modal-back:not([hidden])')) return;
  if (e.key === 'ArrowDown' || e.key === 'j') { e.preventDefault(); step(1); }
  else if (e.key === 'ArrowUp' || e.key === 'k') { e.preventDefault(); step(-1); }
  else if (e.key === '/') { e.preventDefault(); $('#market-filter').focus(); }
  else if (e.key === 's') location.hash = '#/screener';
  else if (e.key === 'c') location.hash = '#/fx';
  else if (state.view instanceof MarketView && /^[dwmqDWMQ]$/.test(e.key)) state.view.setTimeframe(e.key.toUpperCase());
}

// ---------- header: as-of, refresh ----------
function showAsOf() {
  $('#asof').textContent = state.cfg.genDate ? `as of ${state.cfg.genDate}` : '';
  $('#asof').title = `data version ${state.cfg.dataVersion || '—'}`;
  document.body.dataset.version = state.cfg.dataVersion || '';
}

function toast(text, kind = 'info') {
  const t = el('div', { class: `toast ${kind}`, role: 'status', text });
  $('#toasts').append(t);
  setTimeout(() => t.remove(), kind === 'error' ? 9000 : 5000);
}

async function reloadData() {
  let cfg;
  try { cfg = await loadConfig(); } catch (e) { toast(`Could not read the new data: ${e.message}`, 'error'); return false; }
  if (cfg.dataVersion === state.cfg.dataVersion) return false;
  state.cfg = cfg;
  clearDataCache(); clearContractCache();
  showAsOf(); buildSidebar();
  await route();
  toast(`New data loaded${cfg.genDate ? ` (as of ${cfg.genDate})` : ''}`, 'ok');
  return true;
}

function setProgress(s) {
  const box = $('#refresh-progress'), bar = $('#refresh-bar'), txt = $('#refresh-text'), btn = $('#refresh-btn');
  const running = s && (s.running || s.state === 'running');
  // A failure is shown for a refresh this page watched, not for one that failed long ago.
  const failedHere = s && s.state === 'error' && state.lastRefreshState === 'running';
  box.hidden = !running && !failedHere;
  btn.disabled = !!running;
  btn.classList.toggle('busy', !!running);
  if (!s) return;
  if (running) {
    const total = isNum(s.total) && s.total > 0 ? s.total : null, done = isNum(s.done) ? s.done : 0;
    bar.style.width = total ? `${Math.min(100, Math.round((done / total) * 100))}%` : '6%';
    bar.classList.toggle('indeterminate', !total);
    txt.textContent = total ? `${done}/${total}${s.current ? ` · ${s.current}` : ''}` : 'Starting… (checking CFTC report)';
  } else if (failedHere) {
    bar.style.width = '100%'; bar.classList.remove('indeterminate');
    box.classList.add('failed');
    txt.textContent = `Refresh failed${s.error ? ` (${s.error})` : ''}`;
  }
  if (s.state !== 'error') box.classList.remove('failed');
}

async function followRefresh() {
  clearTimeout(state.refreshTimer);
  let s;
  try { s = await api('refresh-status'); } catch (e) {
    setProgress(null);
    $('#refresh-text').textContent = '';
    state.refreshTimer = setTimeout(followRefresh, 5000);
    return;
  }
  setProgress(s);
  const running = s.running || s.state === 'running';
  if (!running && s.data_version && s.data_version !== state.cfg.dataVersion) await reloadData();
  if (!running && s.state === 'error' && state.lastRefreshState === 'running') toast(`Refresh failed${s.error ? `: ${s.error}` : ''}`, 'error');
  state.lastRefreshState = running ? 'running' : s.state;
  state.refreshTimer = setTimeout(followRefresh, running ? 1000 : 30000);
}

// A refresh the launcher could not start (for example its lock file cannot be written): the
// reason stays in the progress box, not only in a passing toast.
function showRefreshStartError(message) {
  const box = $('#refresh-progress'), bar = $('#refresh-bar');
  box.hidden = false;
  box.classList.add('failed');
  bar.style.width = '100%'; bar.classList.remove('indeterminate');
  $('#refresh-text').textContent = `Refresh could not start${message ? `: ${message}` : ''}`;
}

async function startRefresh() {
  const btn = $('#refresh-btn');
  btn.disabled = true;
  try {
    const r = await api('refresh', { method: 'POST' });
    if (r && r.running === false) { showRefreshStartError(r.error); toast(`Refresh could not start${r.error ? `: ${r.error}` : ''}`, 'error'); btn.disabled = false; return; }
    if (r && r.already) toast('A refresh is already running — following it.');
    state.lastRefreshState = 'running';
    setProgress({ state: 'running', running: true, total: null, done: 0 });
    followRefresh();
  } catch (e) {
    btn.disabled = false;
    if (!(e instanceof ApiError && e.status === 404)) showRefreshStartError(e.message);
    toast(e instanceof ApiError && e.status === 404 ? 'Refresh needs the Orvanta launcher (this server only serves files).' : `Refresh failed to start: ${e.message}`, 'error');
  }
}

// ---------- modals ----------
function openModal(id) { const m = document.getElementById(id); m.hidden = false; const f = m.querySelector('button, a'); if (f) f.focus(); }
function closeModal() {
  for (const m of document.querySelectorAll('.modal-back:not([hidden])')) {
    if (m.dataset.locked === '1') return true;
    m.hidden = true; return true;
  }
  return false;
}

async function riskNotice() {
  let s;
  try { s = await api('risk-notice'); } catch { return; }   // no launcher API: nothing to record
  if (s && s.accepted) return;
  const m = $('#risk-modal');
  m.dataset.locked = '1';
  $('#risk-text').replaceChildren(...RISK_TEXT.map((p) => el('p', { text: p })));
  $('#risk-error').textContent = '';
  openModal('risk-modal');
  $('#risk-accept').onclick = async () => {
    $('#risk-accept').disabled = true;
    try {
      const r = await api('risk-notice-ack', { method: 'POST' });
      if (!r || !r.accepted) throw new Error('the acknowledgement was not stored');
      m.dataset.locked = '0'; m.hidden = true;
    } catch (e) {
      $('#risk-error').textContent = `Could not store your acknowledgement: ${e.message}. Please try again.`;
    } finally { $('#risk-accept').disabled = false; }
  };
}

async function about() {
  const body = $('#about-body');
  body.replaceChildren(el('div', { class: 'muted', text: 'Loading…' }));
  openModal('about-modal');
  const rows = [];
  try {
    const v = await api('version');
    rows.push(['Version', v.version ?? '—'], ['Build', v.build ?? '—'], ['Platform', v.platform ?? '—'], ['Recipe', v.packaging ?? '—']);
    for (const [k, val] of Object.entries(v)) if (!['version', 'build', 'platform', 'packaging'].includes(k)) rows.push([k.replace(/_/g, ' '), val === null || val === undefined ? '—' : String(val)]);
  } catch (e) { rows.push(['Version', 'unavailable (no launcher API)']); }
  try { const s = await api('settled-eod'); rows.push(['Settled session', `${s.settled_eod ?? '—'} (ready ${s.settle_ready_et ?? '—'} ET)`]); } catch { /* optional */ }
  rows.push(['Data as of', state.cfg.genDate || '—'], ['Data version', state.cfg.dataVersion || '—'], ['Markets', String(marketKeys().length)]);
  body.replaceChildren(el('div', { class: 'kv' }, rows.flatMap(([k, v]) => [el('div', { class: 'k', text: k }), el('div', { class: 'v mono', text: v ?? '—' })])),
    el('p', { class: 'muted small' }, 'Charts by ', el('a', { href: 'https://www.tradingview.com/', target: '_blank', rel: 'noopener noreferrer', text: 'TradingView Lightweight Charts™' }), '.'),
    el('p', { class: 'muted small', text: 'Keys: ↑/↓ or j/k market · D W M Q timeframe · / search · s screener · c currencies · Esc back' }));
}

// ---------- start ----------
// The order of the first requests: config.js and the opening market's first step (its head, or
// its chart part on the longer timeframes; both sent by index.html before this script ran), then
// nothing until the first candles are drawn.
async function main() {
  try { state.cfg = await loadConfig(); } catch (e) {
    if (e.status === 404) { location.replace('loading.html'); return; }
    $('#view').replaceChildren(el('div', { class: 'error-block' }, `The data files could not be read: ${e.message}`));
    return;
  }
  showAsOf();
  buildSidebar();
  $('#market-filter').addEventListener('input', (e) => filterSidebar(e.target.value));
  $('#market-filter').addEventListener('keydown', searchKey);
  $('#refresh-btn').addEventListener('click', startRefresh);
  $('#about-btn').addEventListener('click', about);
  $('#skip-link').addEventListener('click', (e) => { e.preventDefault(); focusMain(); });
  for (const b of document.querySelectorAll('[data-close]')) b.addEventListener('click', closeModal);
  window.addEventListener('hashchange', route);
  document.addEventListener('keydown', onKey);
  // The opening market of an address without a route is remembered, so that index.html asks
  // for it next time without waiting for config.js. It is asked for now unless index.html did.
  const opening = parseRoute();
  const first = state.cfg.index[state.cfg.firstKey] ? state.cfg.firstKey : marketKeys()[0];
  try { if (first) localStorage.setItem('orvanta.openingKey', first); } catch { /* storage off */ }
  await takeEarly('opening');
  if (opening.kind === 'm') fetchMarketEarly(opening.key);
  // The risk notice comes as soon as the first candles stand and the API has answered; the
  // refresh status is followed once the opening view is complete.
  apiReady.then((ok) => { if (ok) riskNotice(); });
  await route();
  if (await apiReady) followRefresh();
  else $('#refresh-btn').title = 'Refresh needs the Orvanta launcher';
}

main();
