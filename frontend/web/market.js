// The market view: header with last/live price and quality badges, the main candlestick chart
// (D/W/M/Q) with roll markers and total volume, open interest, COT net with its 182-day window,
// the calendar spread with 3/3 bands, the seasonal chart with its years-and-windows panel
// (seasonal_view.js), the contract board (click a row for that contract's own history), the specs
// card and the data-quality card.
import {
  el, fill, arr, obj, isNum, fmtPrice, priceFormatter, fmtInt, fmtCompact, fmtPct, signClass, fmtDate, relDays, addDaysIso,
  cleanBars, aggregate, bucketOf, isSuspectVolume, isoDay, api, ApiError, doyLabel, todayIso,
} from './core.js';
import { ChartPanel, COLORS, markersForRolls, thinMarkers, volumeHistogram, bandSeries } from './charts.js';
import { SeasonalView } from './seasonal_view.js';
import { CotGroupsPanel } from './cot.js';
import { calendarCard, ruleWords } from './calendar.js';
import { TermStructurePanel } from './curve.js';
import { ContinuousPanel } from './continuous.js';
import { mountTrackRecord } from './track_record.js';
import { sizingCard } from './sizing_card.js';

const TIMEFRAMES = [['D', 'Daily'], ['W', 'Weekly'], ['M', 'Monthly'], ['Q', 'Quarterly']];
const VISIBLE_BARS = { D: 260, W: 160, M: 120, Q: 80 };
const COT_WINDOW_DAYS = 182;

// Contract histories fetched through the API, shared across markets for the page's lifetime.
const historyCache = new Map();
export function clearContractCache() { historyCache.clear(); }
function contractHistory(symbol, priority) {
  const k = symbol;
  if (historyCache.has(k)) return historyCache.get(k);
  const p = api(`contract-history?symbol=${encodeURIComponent(symbol)}&period=5y${priority === 'preload' ? '&priority=preload' : ''}`)
    .then((j) => {
      // An empty preload answer (declined during a refresh) is not kept: a click asks again.
      if (!j || !arr(j.history).length) historyCache.delete(k);
      return j;
    });
  p.catch(() => historyCache.delete(k));
  historyCache.set(k, p);
  return p;
}

// Resolves after the browser has painted what is on the page (a frame, then a task); a hidden
// tab, which runs no frames, goes on after 100 ms.
function afterPaint() {
  return new Promise((resolve) => {
    let done = false;
    const go = () => { if (!done) { done = true; resolve(); } };
    requestAnimationFrame(() => setTimeout(go, 0));
    setTimeout(go, 100);
  });
}
function nextTask() { return new Promise((resolve) => setTimeout(resolve, 0)); }
function whenIdle(fn) {
  if (typeof requestIdleCallback === 'function') requestIdleCallback(() => fn(), { timeout: 2000 }); else setTimeout(fn, 200);
}

function decimalsOf(payload) { return Number.isInteger(payload.tick_decimals) ? payload.tick_decimals : undefined; }

// What the data-quality tags of the data files mean, in the words a user reads. The tags in
// the files stay as they are; only their display is translated.
const STATUS_WORDS = { ok: 'ok', limited_history: 'short history', gappy: 'has gaps', missing: 'missing' };
const STORED_BECAUSE = {
  fresh_history_missing: 'stored data, fresh download failed',
  fresh_history_older_than_local_store: 'stored data, newer than the download',
  fresh_history_materially_shorter: 'stored data, download was much shorter',
  fresh_seasonal_years_materially_shorter: 'stored data, download covered fewer years',
  fresh_history_has_large_gaps: 'stored data, download had large gaps',
  yearly_refresh_not_due: 'stored data, yearly update not due yet',
};
const REASON_WORDS = {
  ...STORED_BECAUSE,
  no_previous_history: 'first download, nothing stored before',
  fresh_history_accepted: 'fresh download accepted',
  no_dedicated_seasonal_history_available: 'no separate long history: built from the price history',
};
const SOURCE_WORDS = { cftc_cot: 'CFTC weekly report', yfinance_contract_sum: 'sum of single contracts', yfinance: 'exchange quote', previous_local_store: 'stored from an earlier refresh' };
export const statusWords = (st) => STATUS_WORDS[st] || String(st || '—').replace(/_/g, ' ');
// "fresh download", "stored data, fresh download failed", "from the price history", …
export function usedWords(rec) {
  if (!rec || !rec.used) return '';
  if (rec.used === 'fresh_api') return 'fresh download';
  if (rec.used === 'price_history_fallback') return 'from the price history';
  if (rec.used === 'previous_local_store') return STORED_BECAUSE[rec.reason] || 'stored data';
  return rec.used.replace(/_/g, ' ');
}
const reasonWords = (r) => REASON_WORDS[r] || String(r).replace(/_/g, ' ');
const sourceWords = (t) => SOURCE_WORDS[t] || String(t).replace(/_/g, ' ');

export class MarketView {
  constructor(host, ctx) {
    this.host = host; this.ctx = ctx;
    this.tf = localStorage.getItem('orvanta.tf') || 'D';
    if (!TIMEFRAMES.some(([k]) => k === this.tf)) this.tf = 'D';
    this.panels = [];
    this.contract = null;     // symbol of the single contract drawn instead of the continuous chart
    this.liveQuote = null;
  }

  // Also ends whatever a pending show() of this view still had to draw.
  // The view leaves the page at once. The price chart is handed on to the next market view at
  // once (its canvases are the larger part of drawing a market); the other charts' own clean-up
  // (listeners, canvases), tens of milliseconds for a full market view, runs in idle time after
  // the next view has drawn.
  destroy() {
    this.token = null;
    const old = this.panels;
    this.panels = [];
    this.host.replaceChildren();
    for (const p of old) if (p.reuse) p.destroy();
    if (old.length) whenIdle(() => { for (const p of old) if (!p.reuse) p.destroy(); });
  }

  // The price chart is drawn first, from the market's own payload; the heavy panels (open
  // interest, COT, spread, the seasonal history, the contract board and the side cards) are
  // filled after it has been painted, one per task, so the first candles never wait for them.
  // #view carries data-first="key:version" once the price chart is drawn; show() resolves when
  // every panel is filled (the router then sets data-ready).
  async show(key) {
    this.destroy();
    this.key = key; this.contract = null; this.liveQuote = null;
    delete this.host.dataset.first;
    const entry = obj(this.ctx.cfg.index[key]);
    const token = this.token = Symbol(key);
    const version = this.ctx.cfg.dataVersion;
    const loading = this.ctx.hasMarket(key) ? null : setTimeout(() => {
      if (token === this.token && !this.payload) this.host.append(el('div', { class: 'loading-block' }, el('div', { class: 'spinner' }), `Loading ${entry.display_name || key}…`));
    }, 80);
    this.payload = null;
    let payload;
    try { payload = await this.ctx.loadMarketChart(key); } catch (e) {
      clearTimeout(loading);
      if (token !== this.token) return;
      fill(this.host, el('div', { class: 'error-block' }, `Could not load ${entry.category || ''} data: ${e.message}`));
      return;
    }
    clearTimeout(loading);
    if (token !== this.token) return;
    this.payload = obj(payload);
    this.renderFirst(entry);
    this.host.dataset.first = `${key}:${version}`;
    await afterPaint();
    // The frame holding the interactive price chart has been produced (read by the benchmarks);
    // "market-candles" marks the first candles of a market on the screen, here unless the page's
    // start drew them before.
    if (token === this.token) {
      performance.mark('market-drawn', { detail: key });
      if (!performance.getEntriesByName('market-candles').some((e) => e.detail === key)) performance.mark('market-candles', { detail: key });
    }
    if (token !== this.token) return;
    // The heavy series, when only the head or the chart part was at hand.
    let whole = this.payload;
    try { whole = obj(await this.ctx.loadMarket(key)); } catch (e) { console.warn('market panels', e); }
    if (token !== this.token) return;
    this.payload = whole;
    for (const stepFn of [() => this.completeMain(), () => this.drawOi(), () => this.drawCot(), () => this.drawSpread(), () => this.fillSide(), () => this.drawSeasonal(),
      () => mountTrackRecord({ key: this.key, after: this.mainPanel.node, side: this.side, version }),
      () => this.panels.push(new CotGroupsPanel(this.mainCol, this.key, this.ctx)),
      () => this.panels.push(new TermStructurePanel(this.mainCol, this.key, { fmt: (v) => this.fmt.text(v), dec: this.dec, api: this.ctx.hasApi() }))]) {
      if (token !== this.token) return;
      stepFn();
      await nextTask();
    }
    if (token !== this.token) return;
    this.preloadBoard(arr(this.payload.contracts), 0);
    this.prefetchNeighbours(key, token);
  }

  renderFirst(entry) {
    this.host.replaceChildren();
    const p = this.payload, cc = obj(p.continuous_contract);
    this.bars = cleanBars(cc.history);
    this.fmt = priceFormatter(this.key, decimalsOf(p));
    this.dec = this.fmt.dec;
    const name = p.display_name || entry.display_name || this.key;

    // ---- header ----
    const board = arr(p.contracts);
    const front = board.find((c) => isNum(c && c.last)) || null;
    const lastBar = this.bars[this.bars.length - 1];
    const lastPx = lastBar ? lastBar.close : front ? front.last : null;
    const prevBar = this.bars[this.bars.length - 2];
    const chg = lastBar && prevBar ? lastBar.close - prevBar.close : null;
    const chgPct = chg !== null && prevBar.close ? (chg / prevBar.close) * 100 : null;
    const settled = obj(cc.settled_contract);
    this.liveBox = el('span', { class: 'live-price', title: 'Live, display-only; not stored' });
    this.liveState = el('span', { class: 'live-state' });
    const head = el('div', { class: 'mkt-head' },
      el('div', { class: 'mkt-title' },
        el('h1', { id: 'market-heading', tabindex: '-1', text: name }),
        el('span', { class: 'tag', text: p.category || entry.category || '' }),
        cc.label ? el('span', { class: 'sym', text: cc.label }) : null,
        cc.yf_symbol ? el('span', { class: 'sym muted', text: cc.yf_symbol }) : null),
      el('div', { class: 'mkt-quote' },
        this.pxEl('span', lastPx, { class: 'last', id: 'mkt-last' }),
        el('span', { class: `chg ${signClass(chg)}`, text: chg === null ? '' : `${this.fmt.signed(chg)} (${fmtPct(chgPct)})` }),
        el('span', { class: 'unit muted', text: [p.currency, p.unit].filter(Boolean).join(' · ') }),
        this.liveBox, this.liveState),
      el('div', { class: 'mkt-meta' },
        lastBar ? el('span', {}, 'Settled ', el('b', { text: fmtDate(lastBar.time) })) : el('span', { class: 'warn-text', text: 'No price history' }),
        settled.yf_symbol ? el('span', { class: 'settled-contract', title: 'Contract the last settled bar was priced from' }, 'from ', el('b', { text: settled.yf_symbol }), settled.date ? ` (${settled.date})` : '') : null,
        this.qualityBadges()));
    this.host.append(head);
    if (this.ctx.onHeading) this.ctx.onHeading();

    // ---- toolbar ----
    this.tfButtons = TIMEFRAMES.map(([k, label]) => el('button', {
      class: `tf${k === this.tf ? ' on' : ''}`, 'data-tf': k, title: `${label} (${k})`, text: k,
      onclick: () => this.setTimeframe(k) }));
    this.modeChip = el('span', { class: 'mode-chip', hidden: true });
    this.host.append(el('div', { class: 'toolbar' },
      el('div', { class: 'tf-group', role: 'group', 'aria-label': 'Timeframe' }, this.tfButtons),
      this.modeChip,
      el('span', { class: 'spacer' }),
      el('span', { class: 'hint muted', text: 'D/W/M/Q timeframe · ↑↓ market · click a contract for its history' })));

    // ---- layout: every panel is placed now so nothing moves while the heavy ones fill ----
    const main = this.mainCol = el('div', { class: 'main-col' });
    this.side = el('aside', { class: 'side-col' });
    this.host.append(el('div', { class: 'mkt-grid', dataset: { market: this.key } }, main, this.side));
    this.mainPanel = new ChartPanel(main, { title: 'Price', id: 'chart-main', tall: true, reuse: true });
    const sub = el('div', { class: 'sub-grid' });
    main.append(sub);
    this.oiPanel = new ChartPanel(sub, { title: 'Open interest', id: 'chart-oi', note: 'weekly · CFTC' });
    this.cotPanel = new ChartPanel(sub, { title: 'COT net', id: 'chart-cot', note: '182-day window' });
    this.spreadPanel = new ChartPanel(sub, { title: 'Calendar spread', id: 'chart-spread', note: 'front − next · 3/3 bands' });
    this.seasonPanel = new ChartPanel(sub, { title: 'Seasonality', id: 'chart-seasonal', note: 'average year' });
    this.panels = [this.mainPanel, this.oiPanel, this.cotPanel, this.spreadPanel, this.seasonPanel];
    this.panels.push(new ContinuousPanel(this.mainPanel, this.key, { fmt: (v) => this.fmt.text(v), api: this.ctx.hasApi() }));

    this.drawMain({ head: true });
    this.startLive();
  }

  // A price in this market's own notation, the decimal form on hover where that differs.
  pxEl(tag, v, attrs = {}) { return el(tag, { ...attrs, text: this.fmt.text(v), title: this.fmt.title(v) }); }

  completeMain() { if (this.mainPartial && !this.contract) this.drawMain(); }

  fillSide() {
    this.side.append(this.boardCard(arr(this.payload.contracts)), calendarCard(this.payload, todayIso()), this.specsCard(obj(this.payload.specs)),
      sizingCard({ key: this.key, payload: this.payload, bars: this.bars, fmt: this.fmt }), this.qualityCard());
  }

  // In idle time, the payloads of the markets beside this one in the sidebar and then the rest
  // of its category are fetched, so that stepping to them draws at once.
  prefetchNeighbours(key, token) {
    if (!this.ctx.hasApi()) return;   // without the API the category file holds them all already
    const keys = Object.keys(this.ctx.cfg.index);
    const i = keys.indexOf(key);
    const cat = obj(this.ctx.cfg.index[key]).category;
    const wanted = [keys[i + 1], keys[i - 1], ...keys.filter((k) => obj(this.ctx.cfg.index[k]).category === cat)]
      .filter((k, j, all) => k && k !== key && all.indexOf(k) === j);
    const next = () => {
      if (token !== this.token || !wanted.length) return;
      const k = wanted.shift();
      if (this.ctx.hasMarket(k)) { next(); return; }
      this.ctx.loadMarket(k).catch(() => {}).then(() => whenIdle(next));
    };
    whenIdle(next);
  }

  // ---------- header pieces ----------
  qualityBadges() {
    const q = obj(obj(this.payload.continuous_contract).data_quality);
    const wrap = el('span', { class: 'badges' });
    const add = (label, rec, extra) => {
      const h = obj(rec && rec.health);
      const status = h.status || 'missing';
      const u = usedWords(rec);
      const used = u && u !== 'fresh download' ? ` · ${u}` : '';
      const tip = [`${label}: ${statusWords(status)}${u ? ` (${u})` : ''}`, rec && rec.reason ? reasonWords(rec.reason) : '',
        h.points ? `${fmtInt(h.points)} points, ${h.years} years (${h.start} → ${h.end})` : '',
        isNum(h.max_gap_days) ? `largest gap ${h.max_gap_days} days` : '', extra || ''].filter(Boolean).join('\n');
      wrap.append(el('span', { class: `badge q-${status}`, title: tip, text: `${label} ${statusWords(status)}${used}` }));
    };
    add('Price', q.price);
    add('Seasonal', q.seasonal, q.seasonal ? `roll-adjusted bars: ${q.seasonal.roll_adjusted_bars ?? 0}` : '');
    add('Volume', q.volume, q.volume ? `suspect rows: ${q.volume.suspect_points ?? 0}` : '');
    return wrap;
  }

  qualityCard() {
    const card = el('section', { class: 'panel card', id: 'quality-card' }, el('header', { class: 'panel-head' }, el('h3', { text: 'Data quality' })));
    const body = el('div', { class: 'kv' });
    card.append(body);
    const p = this.payload;
    this.ctx.quality.then((dq) => {
      const m = obj(obj(obj(dq).markets)[this.key]);
      const q = Object.keys(m).length ? m : obj(obj(p.continuous_contract).data_quality);
      const row = (label, rec, kind) => {
        const h = obj(rec && rec.health);
        const st = h.status || (rec ? 'missing' : '—');
        body.append(el('div', { class: 'k', text: label }),
          el('div', { class: 'v' }, el('span', { class: `dot q-${st}` }), ` ${statusWords(st)}`,
            h.points ? el('span', { class: 'muted', text: ` · ${fmtInt(h.points)} pts${h.end ? ' to ' + h.end : ''}` }) : null,
            kind ? el('span', { class: 'muted', text: ` · ${kind}` }) : null));
      };
      row('Price', q.price, usedWords(q.price));
      row('Seasonal', q.seasonal, q.seasonal ? `${q.seasonal.roll_adjusted_bars ?? 0} roll-adjusted` : '');
      row('Volume', q.volume, q.volume ? `${q.volume.suspect_points ?? 0} suspect` : '');
      row('Open interest', q.open_interest, q.open_interest && q.open_interest.latest_source ? sourceWords(q.open_interest.latest_source) : '');
      row('COT', q.cot);
    });
    return card;
  }

  specsCard(specs) {
    const card = el('section', { class: 'panel card', id: 'specs-card' }, el('header', { class: 'panel-head' }, el('h3', { text: 'Contract specs' })));
    const keys = [['exchange', 'Exchange'], ['contract_size', 'Size'], ['tick', 'Tick'], ['expiration', 'Last trade'], ['trading_hours', 'Hours']];
    const kv = el('div', { class: 'kv' });
    let any = false;
    for (const [k, label] of keys) if (specs[k]) { any = true; kv.append(el('div', { class: 'k', text: label }), el('div', { class: 'v', text: String(specs[k]) })); }
    const rule = obj(specs.expiry_rule);
    if (rule.kind) kv.append(el('div', { class: 'k', text: 'Dates from' }), el('div', { class: 'v', text: ruleWords(rule), title: `${rule.kind} ${JSON.stringify(obj(rule.params))}` }));
    if (specs.source_url && /^https?:\/\//.test(specs.source_url)) {
      kv.append(el('div', { class: 'k', text: 'Source' }), el('div', { class: 'v' }, el('a', { href: specs.source_url, target: '_blank', rel: 'noopener noreferrer', text: specs.source || 'exchange page' })));
    }
    card.append(any ? kv : el('div', { class: 'empty-inline', text: 'No specification for this market.' }));
    return card;
  }

  boardCard(board) {
    const card = el('section', { class: 'panel card', id: 'board-card' },
      el('header', { class: 'panel-head' }, el('h3', { text: 'Contracts' }), el('span', { class: 'panel-note', text: 'click for history' })));
    if (!board.length) { card.append(el('div', { class: 'empty-inline', text: 'No contract quotes.' })); return card; }
    const tbody = el('tbody');
    board.forEach((c, i) => {
      c = obj(c);
      const reused = c.source === 'previous_local_store';
      const tr = el('tr', {
        class: `board-row${reused ? ' reused' : ''}${c.available === false && !isNum(c.last) ? ' unavailable' : ''}`,
        tabindex: '0', 'data-symbol': c.yf_symbol || '', title: reused ? 'Stored quote from an earlier refresh: the fresh download failed' : (c.yf_symbol || ''),
        onclick: () => this.openContract(c, i, board),
        onkeydown: (ev) => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); this.openContract(c, i, board); } } },
        el('td', {}, el('b', { text: c.contract_symbol || c.yf_symbol || '—' }), el('span', { class: 'muted small', text: ` ${c.label || ''}` }), reused ? el('span', { class: 'tag tiny', text: 'stored', title: 'Stored quote from an earlier refresh: the fresh download failed' }) : null),
        el('td', { class: 'num', text: this.fmt.text(c.last), title: this.fmt.title(c.last) }),
        el('td', { class: `num ${signClass(c.change)}`, title: isNum(c.change) ? `change ${this.fmt.signed(c.change)}` : '',
          text: isNum(c.change_pct) ? fmtPct(c.change_pct) : '—' }),
        el('td', { class: 'num', text: fmtCompact(c.volume) }),
        el('td', { class: 'num muted', text: c.expiry || '—' }));
      tbody.append(tr);
    });
    this.boardBody = tbody;
    card.append(el('table', { class: 'board' },
      el('thead', {}, el('tr', {}, el('th', { text: 'Contract' }), el('th', { class: 'num', text: 'Last' }), el('th', { class: 'num', text: 'Chg %' }),
        el('th', { class: 'num', text: 'Vol' }), el('th', { class: 'num', text: 'Expiry' }))), tbody));
    return card;
  }

  // ---------- main chart ----------
  setTimeframe(tf) {
    if (!TIMEFRAMES.some(([k]) => k === tf)) return;
    this.tf = tf; localStorage.setItem('orvanta.tf', tf);
    for (const b of this.tfButtons || []) { b.classList.toggle('on', b.dataset.tf === tf); b.setAttribute('aria-pressed', String(b.dataset.tf === tf)); }
    if (this.contract) this.drawContract(this.contractBars, this.contract); else this.drawMain();
  }

  volumeRows() {
    const cc = obj(this.payload.continuous_contract);
    const tv = arr(cc.total_volume_series).filter((r) => r && isoDay(r.date) && isNum(r.volume));
    if (tv.length) return tv.map((r) => ({ date: r.date.slice(0, 10), volume: r.volume, suspect: isSuspectVolume(r), estimated: r.estimated === true }));
    return this.bars.filter((b) => isNum(b.volume) && b.volume > 0).map((b) => ({ date: b.time, volume: b.volume, suspect: false, estimated: false }));
  }

  // `limit`: only the last `limit` buckets (the first paint of a market; the full series follows).
  drawCandles(bars, volRows, { markers = [], title, limit = 0 }) {
    const L = window.LightweightCharts;
    const panel = this.mainPanel;
    const chart = panel.make({ rightPriceScale: { borderColor: COLORS.border, scaleMargins: { top: 0.08, bottom: 0.24 } } });
    const candles = chart.addCandlestickSeries({
      upColor: COLORS.up, downColor: COLORS.down, borderVisible: false, wickUpColor: COLORS.up, wickDownColor: COLORS.down,
      priceFormat: this.fmt.denom ? { type: 'custom', formatter: (v) => this.fmt.text(v), minMove: 1 / this.fmt.denom }
        : { type: 'price', precision: Math.min(this.dec ?? 2, 8), minMove: 1 / 10 ** Math.min(this.dec ?? 2, 8) } });
    const all = aggregate(bars, this.tf);
    const data = limit && all.length > limit ? all.slice(-limit) : all;
    candles.setData(data.map(({ time, open, high, low, close }) => ({ time, open, high, low, close })));
    const shownMarkers = data.length ? markers.filter((m) => m.time >= data[0].time) : [];
    if (shownMarkers.length) {
      // Roll markers thin out as the view zooms out, so their labels never pile up.
      const times = data.map((d) => d.time);
      let pending = false;
      const thin = () => {
        pending = false;
        if (panel.chart !== chart) return;   // redrawn or closed meanwhile
        const r = chart.timeScale().getVisibleLogicalRange();
        const w = chart.timeScale().width();
        const kept = r && w > 0 ? thinMarkers(shownMarkers, times, w / Math.max(1, r.to - r.from)) : shownMarkers;
        candles.setMarkers(kept);
        // Read by the browser test: markers kept and the narrowest gap between them in pixels.
        panel.node.dataset.markers = String(kept.length);
        const idx = kept.map((m) => times.indexOf(m.time));
        const gaps = idx.slice(1).map((v, k) => (v - idx[k]) * (w / Math.max(1, r ? r.to - r.from : 1)));
        panel.node.dataset.markerGap = gaps.length ? String(Math.round(Math.min(...gaps))) : '';
      };
      candles.setMarkers(shownMarkers);
      chart.timeScale().subscribeVisibleLogicalRangeChange(() => { if (!pending) { pending = true; requestAnimationFrame(thin); } });
    }
    // Volume: sum per bucket; a bucket holding a suspect or estimated day is coloured, never hidden.
    const vol = volumeHistogram(chart);
    const buckets = new Map();
    const first = data.length ? data[0].time : null;
    for (const r of volRows) {
      if (first && r.date < first) continue;
      const k = bucketOf(r.date, this.tf);
      const b = buckets.get(k) || { value: 0, suspect: false, estimated: false };
      b.value += r.volume; b.suspect ||= r.suspect; b.estimated ||= r.estimated;
      buckets.set(k, b);
    }
    // Only buckets that hold a candle: a volume point on a date without one would add a slot to
    // the time scale and push the view's right edge away from the last bar.
    const candleTimes = new Set(data.map((d) => d.time));
    const volData = [...buckets.entries()].filter(([time]) => candleTimes.has(time)).sort((a, b) => (a[0] < b[0] ? -1 : 1)).map(([time, b]) => ({
      time, value: b.value, color: b.suspect ? COLORS.volSuspect : b.estimated ? COLORS.volEstimated : COLORS.vol }));
    vol.setData(volData);
    this.suspectCount = volData.filter((v) => v.color === COLORS.volSuspect).length;
    panel.setPoints(data.length, 'No price history for this market yet.');
    if (data.length) panel.node.dataset.lastBar = data[data.length - 1].time; else delete panel.node.dataset.lastBar;
    if (data.length > VISIBLE_BARS[this.tf]) chart.timeScale().setVisibleLogicalRange({ from: data.length - VISIBLE_BARS[this.tf], to: data.length + 3 });
    else chart.timeScale().fitContent();
    const byTime = new Map(data.map((d) => [d.time, d]));
    const volByTime = new Map(volData.map((v) => [v.time, v]));
    const legend = (d) => {
      if (!d) { fill(panel.legend, el('span', { class: 'lg-title', text: title })); return; }
      const v = volByTime.get(d.time);
      const chg = d.close - d.open;
      fill(panel.legend,
        el('span', { class: 'lg-title', text: title }),
        el('span', {}, `${d.time}  `),
        el('span', {}, 'O ', this.pxEl('b', d.open)), ' ',
        el('span', {}, 'H ', this.pxEl('b', d.high)), ' ',
        el('span', {}, 'L ', this.pxEl('b', d.low)), ' ',
        el('span', {}, 'C ', this.pxEl('b', d.close, { class: signClass(chg) })), ' ',
        v ? el('span', { class: v.color === COLORS.volSuspect ? 'suspect-text' : '' }, 'Vol ', el('b', { text: fmtCompact(v.value) }), v.color === COLORS.volSuspect ? ' (suspect)' : '')
          : el('span', {}, 'Vol ', el('b', { text: '—' })));
    };
    legend(data[data.length - 1]);
    chart.subscribeCrosshairMove((param) => legend(param && param.time ? byTime.get(typeof param.time === 'string' ? param.time : '') || data[data.length - 1] : data[data.length - 1]));
    this.candles = candles; this.drawn = data;
    return data;
  }

  // `head`: draw only the visible stretch now; the full history follows with the heavy panels
  // (completeMain), on the same panel, before the view counts as ready.
  drawMain({ head = false } = {}) {
    this.contract = null;
    this.mainPartial = head;
    this.modeChip.hidden = true;
    delete this.mainPanel.node.dataset.contract;
    delete this.mainPanel.node.dataset.error;
    this.markBoardRow(null);
    const rolls = arr(this.payload.roll_dates).filter((r) => r && isoDay(r.date));
    const data = aggregate(this.bars, this.tf);
    const cc = obj(this.payload.continuous_contract);
    this.drawCandles(this.bars, this.volumeRows(), { markers: markersForRolls(data, rolls, this.tf), title: cc.label || 'Continuous',
      limit: head ? VISIBLE_BARS[this.tf] + 40 : 0 });
    if (this.suspectCount) this.mainPanel.legend.append(el('span', { class: 'suspect-text', text: ` · ${this.suspectCount} suspect volume bar${this.suspectCount > 1 ? 's' : ''} (amber)` }));
    if (this.liveQuote) this.applyLive(this.liveQuote);
  }

  markBoardRow(symbol) {
    if (!this.boardBody) return;
    for (const tr of this.boardBody.rows) tr.classList.toggle('selected', !!symbol && tr.dataset.symbol === symbol);
  }

  async openContract(c, i, board) {
    const symbol = c.yf_symbol;
    if (!symbol) return;
    this.markBoardRow(symbol);
    this.contract = symbol;
    this.modeChip.hidden = false;
    this.modeChip.replaceChildren(el('span', { text: `${c.contract_symbol || symbol} · ${c.label || ''} · single contract` }),
      el('button', { class: 'chip-x', title: 'Back to the continuous chart (Esc)', text: '✕ continuous', onclick: () => this.drawMain() }));
    fill(this.mainPanel.legend, el('span', { class: 'lg-title', text: `Loading ${symbol}…` }));
    const token = this.token;
    let j;
    try { j = await contractHistory(symbol, 'interactive'); } catch (e) {
      if (token !== this.token || this.contract !== symbol) return;
      const msg = e instanceof ApiError ? (e.body && e.body.error) || `HTTP ${e.status}` : e.message;
      this.mainPanel.make(); this.mainPanel.setPoints(0, `Could not load ${symbol}: ${msg}`);
      fill(this.mainPanel.legend, el('span', { class: 'lg-title', text: `${symbol} (single contract)` }));
      this.mainPanel.node.dataset.contract = symbol;
      this.mainPanel.node.dataset.error = msg;
      return;
    }
    if (token !== this.token || this.contract !== symbol) return;
    const bars = cleanBars(obj(j).history);
    this.contractBars = bars;
    this.drawContract(bars, symbol, c);
    this.preloadBoard(board, i);
  }

  drawContract(bars, symbol, c) {
    const label = c ? `${c.contract_symbol || symbol} · ${c.label || ''}` : symbol;
    this.drawCandles(bars, bars.filter((b) => isNum(b.volume) && b.volume > 0).map((b) => ({ date: b.time, volume: b.volume })), { title: `${label} (single contract)` });
    if (!bars.length) this.mainPanel.setPoints(0, `No settled history for ${symbol} yet.`);
    this.mainPanel.node.dataset.contract = symbol;
    delete this.mainPanel.node.dataset.error;
  }

  preloadBoard(board, i) {
    // Fetch the neighbours of the row the user looks at ahead of a click, at preload priority.
    const wanted = [i - 1, i + 1, i === 0 ? 0 : -1].filter((k) => k >= 0 && k < board.length);
    const token = this.token;
    setTimeout(() => {
      if (token !== this.token || !this.ctx.hasApi()) return;
      for (const k of wanted) { const s = obj(board[k]).yf_symbol; if (s && !historyCache.has(s)) contractHistory(s, 'preload').catch(() => {}); }
    }, 1200);
  }

  // ---------- live overlay ----------
  startLive() {
    const cc = obj(this.payload.continuous_contract);
    const symbol = liveSymbolOf(cc, arr(this.payload.contracts), todayIso());
    if (!symbol || !this.bars.length) { this.ctx.live.set([]); return; }
    this.liveSymbol = symbol;
    this.ctx.live.onStatus = (s) => this.liveStatus(s);
    this.ctx.live.set([{ symbol, onQuote: (q) => this.applyLive(q) }]);
  }

  liveStatus(s) {
    if (!this.liveState) return;
    const map = { live: ['live', this.liveQuote ? 'Live' : ''], cooldown: ['cool', `Live paused · retry in ${s.retryAfter}s`], error: ['err', 'Live unavailable'], off: ['off', ''] };
    const [cls, text] = map[s.state] || ['off', ''];
    this.liveState.className = `live-state ${cls}`;
    this.liveState.textContent = text;
    this.liveState.title = s.message || (s.state === 'cooldown' ? 'Yahoo rate limit: the live overlay waits as the server asks' : '');
  }

  applyLive(q) {
    if (!q || !isNum(q.price) || !isoDay(q.day)) return;
    this.liveQuote = q;
    // The change against the last settle, and when the quote arrived (a live row has no time).
    const settle = this.bars.length ? this.bars[this.bars.length - 1].close : null;
    const chg = isNum(settle) ? q.price - settle : null;
    const now = new Date();
    const at = `${String(now.getHours()).padStart(2, '0')}:${String(now.getMinutes()).padStart(2, '0')}`;
    fill(this.liveBox, el('span', { class: 'live-dot' }), this.pxEl('b', q.price),
      chg === null ? null : el('span', { class: `live-chg ${signClass(chg)}`, title: 'Change against the last settle',
        text: `${this.fmt.signed(chg)} (${fmtPct(settle ? (chg / settle) * 100 : null)})` }),
      el('span', { class: 'muted', text: ` ${this.liveSymbol} · ${q.day} ${at}${q.state ? ' · ' + q.state.toLowerCase() : ''}` }));
    this.liveBox.dataset.price = String(q.price);
    if (this.contract || !this.candles || !this.drawn.length) return;
    const last = this.drawn[this.drawn.length - 1];
    const day = q.day.slice(0, 10);
    const lastSettled = this.bars.length ? this.bars[this.bars.length - 1].time : '';
    if (day <= lastSettled) return;   // that session is already settled in the data
    const k = bucketOf(day, this.tf);
    if (k < last.time) return;
    const open = isNum(q.open) ? q.open : this.bars[this.bars.length - 1].close;
    let bar = { time: k, open, high: Math.max(open, q.price, isNum(q.high) ? q.high : q.price), low: Math.min(open, q.price, isNum(q.low) ? q.low : q.price), close: q.price };
    if (k === last.time) bar = { time: k, open: last.open, high: Math.max(last.high, bar.high), low: Math.min(last.low, bar.low), close: q.price };
    // The CSV export writes settled sessions only: this bucket as it settled, or not at all.
    this.mainPanel.unsettled = { time: k, settled: k === last.time ? { time: k, open: last.open, high: last.high, low: last.low, close: last.close } : null };
    try { this.candles.update(bar); this.mainPanel.node.dataset.live = day; } catch (e) { console.warn('live candle', e); }
  }

  // ---------- lower panels ----------
  drawOi() {
    const rows = arr(this.payload.daily_oi_series).filter((r) => r && isoDay(r.date) && isNum(r.oi));
    const panel = this.oiPanel;
    const chart = panel.make({ rightPriceScale: { borderColor: COLORS.border, scaleMargins: { top: 0.15, bottom: 0.05 } } });
    const s = chart.addAreaSeries({ lineColor: COLORS.accent, topColor: 'rgba(76,141,255,0.35)', bottomColor: 'rgba(76,141,255,0.02)', lineWidth: 2,
      priceFormat: { type: 'custom', formatter: fmtCompact } });
    const data = dedupe(rows.map((r) => ({ time: r.date.slice(0, 10), value: r.oi })));
    s.setData(data);
    panel.name(s, 'open interest');
    chart.timeScale().fitContent();
    panel.setPoints(data.length, 'No open-interest data for this market.');
    if (data.length) {
      const last = data[data.length - 1], prev = data[data.length - 2];
      fill(panel.legend, el('span', {}, `OI ${last.time} `, el('b', { text: fmtInt(last.value) }),
        prev ? el('span', { class: signClass(last.value - prev.value), text: ` ${last.value - prev.value > 0 ? '+' : ''}${fmtCompact(last.value - prev.value)} w/w` }) : null));
    }
  }

  drawCot() {
    const rows = arr(this.payload.cot_series).filter((r) => r && isoDay(r.date));
    const net = (r) => (isNum(r.cot_net) ? r.cot_net : isNum(r.comm_net) ? r.comm_net : null);
    const data = dedupe(rows.filter((r) => net(r) !== null).map((r) => ({ time: r.date.slice(0, 10), value: net(r) })));
    const panel = this.cotPanel;
    const chart = panel.make({ rightPriceScale: { borderColor: COLORS.border, scaleMargins: { top: 0.12, bottom: 0.08 } } });
    panel.setPoints(data.length, 'No Commitments of Traders data for this market.');
    if (!data.length) return;
    const anchor = data[data.length - 1].time, from = addDaysIso(anchor, -COT_WINDOW_DAYS);
    const win = data.filter((d) => d.time >= from);
    const bands = bandSeries(chart);
    bands.setData(data.map((d) => (d.time >= from ? { time: d.time, value: 1, color: 'rgba(76,141,255,0.10)' } : { time: d.time })));
    const s = chart.addBaselineSeries({ baseValue: { type: 'price', price: 0 }, lineWidth: 2,
      topLineColor: COLORS.up, topFillColor1: 'rgba(38,166,154,0.25)', topFillColor2: 'rgba(38,166,154,0.02)',
      bottomLineColor: COLORS.down, bottomFillColor1: 'rgba(239,83,80,0.02)', bottomFillColor2: 'rgba(239,83,80,0.25)',
      priceFormat: { type: 'custom', formatter: fmtCompact } });
    s.setData(data);
    panel.name(s, 'net');
    const hi = Math.max(...win.map((d) => d.value)), lo = Math.min(...win.map((d) => d.value)), mid = (hi + lo) / 2;
    const L = window.LightweightCharts;
    const line = (price, title, color) => s.createPriceLine({ price, title, color, lineWidth: 1, lineStyle: L.LineStyle.Dashed, axisLabelVisible: true });
    // Titles stay off the pane so they never sit under the legend; the axis labels carry the values.
    line(hi, '', COLORS.text); line(lo, '', COLORS.text); line(mid, '', COLORS.amber);
    const lastVal = data[data.length - 1].value;
    const verdict = hi === lo ? 'neutral' : lastVal >= mid ? 'bullish' : 'bearish';
    const pos = hi === lo ? null : (lastVal - lo) / (hi - lo);
    const lastRow = rows[rows.length - 1] || {};
    fill(panel.legend, el('span', {}, 'Net ', el('b', { text: fmtInt(lastVal) }), ' · ',
      el('span', { class: `sig ${verdict}`, text: verdict }), pos === null ? '' : ` · ${Math.round(pos * 100)}%`));
    // The legend stays one short line over the chart; who is counted, the window and the line
    // key go to the header.
    const note = panel.node.querySelector('.panel-note');
    if (note) {
      note.textContent = `${lastRow.cot_label ? `${lastRow.cot_label.replace(/\s*Net$/, '')} · ` : ''}% of 182-day range`;
      note.title = `${lastRow.cot_report || 'COT'} report · dashed lines: 182-day high and low (white), mid (amber)`;
    }
    if (data.length > 120) chart.timeScale().setVisibleLogicalRange({ from: data.length - 120, to: data.length + 1 }); else chart.timeScale().fitContent();
  }

  drawSpread() {
    const rows = arr(this.payload.calendar_spread_series).filter((r) => r && isoDay(r.date) && isNum(r.spread));
    const data = dedupe(rows.map((r) => ({ time: r.date.slice(0, 10), value: r.spread })));
    const panel = this.spreadPanel;
    const chart = panel.make({ rightPriceScale: { borderColor: COLORS.border, scaleMargins: { top: 0.12, bottom: 0.08 } } });
    panel.setPoints(data.length, 'No calendar spread for this market.');
    if (!data.length) return;
    const bands = bandSeries(chart);
    const s = chart.addBaselineSeries({ baseValue: { type: 'price', price: 0 }, lineWidth: 2,
      topLineColor: COLORS.up, topFillColor1: 'rgba(38,166,154,0.2)', topFillColor2: 'rgba(38,166,154,0.02)',
      bottomLineColor: COLORS.down, bottomFillColor1: 'rgba(239,83,80,0.02)', bottomFillColor2: 'rgba(239,83,80,0.2)',
      priceFormat: { type: 'price', precision: Math.min((this.dec ?? 2) + 1, 8), minMove: 1 / 10 ** Math.min((this.dec ?? 2) + 1, 8) } });
    s.setData(data);
    panel.name(s, 'spread');
    chart.timeScale().fitContent();
    const last = rows[rows.length - 1];
    const legendBase = [el('span', {}, `${last.front_contract || 'front'} − ${last.next_contract || 'next'} `, el('b', { class: signClass(last.spread), text: fmtPrice(last.spread, (this.dec ?? 2) + 1) }),
      ` · ${last.spread > 0 ? 'backwardation (premium)' : 'contango (discount)'}`, last.source === 'previous_local_store' ? el('span', { class: 'tag tiny', text: 'stored' }) : null)];
    fill(panel.legend, ...legendBase);
    this.ctx.log.then((log) => {
      if (panel.chart !== chart) return;
      const periods = arr(obj(obj(log)[this.key]).periods).filter((p) => p && isoDay(p.start));
      if (!periods.length) return;
      const colorAt = (t) => {
        for (let i = periods.length - 1; i >= 0; i--) {
          const p = periods[i];
          if (t >= p.start.slice(0, 10) && (!p.end || t < String(p.end).slice(0, 10))) return p.direction === 'bearish' ? COLORS.bear : COLORS.bull;
        }
        return null;
      };
      bands.setData(data.map((d) => { const c = colorAt(d.time); return c ? { time: d.time, value: 1, color: c } : { time: d.time }; }));
      const entry = obj(obj(log)[this.key]);
      panel.node.dataset.bands = String(periods.length);
      if (entry.active) panel.legend.append(el('span', { class: `sig ${entry.active}`, text: ` · 3/3 ${entry.active} active` }));
    });
  }

  drawSeasonal() {
    const cc = obj(this.payload.continuous_contract);
    const hist = arr(cc.seasonal_history).length ? cc.seasonal_history : cc.history;
    new SeasonalView(this.seasonPanel, this.mainCol, this.key, hist, { contracts: this.payload.contracts }).render();
  }
}

// The contract whose forming bar the live overlay shows: the one that settled the last bar,
// unless its last trading day is already behind today; then the next contract on the board
// that still trades.
export function liveSymbolOf(cc, board, today) {
  const settled = obj(cc.settled_contract).yf_symbol || cc.yf_symbol;
  const row = board.find((c) => c && c.yf_symbol === settled);
  const expiry = row && isoDay(row.expiry);
  if (!settled || !expiry || expiry >= today) return settled;
  const next = board.filter((c) => c && c.yf_symbol && isoDay(c.expiry) && c.expiry.slice(0, 10) >= today)
    .sort((a, b) => (a.expiry < b.expiry ? -1 : a.expiry > b.expiry ? 1 : 0))[0];
  return next ? next.yf_symbol : settled;
}

function dedupe(points) {
  const out = [];
  for (const p of points.sort((a, b) => (a.time < b.time ? -1 : a.time > b.time ? 1 : 0))) {
    if (out.length && out[out.length - 1].time === p.time) out[out.length - 1] = p; else out.push(p);
  }
  return out;
}
export { TIMEFRAMES, relDays, doyLabel };
