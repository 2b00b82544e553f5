// Chart panels on top of lightweight-charts (loaded as the global LightweightCharts by
// index.html). Every panel records how many points it drew in data-points, which the status
// line and the browser tests read.
import { el, isNum, fmtCompact, doyLabel, MONTH_NAMES } from './core.js';
import { exportButtons } from './export.js';

export const COLORS = {
  bg: '#0f131a', grid: '#1b212c', text: '#8b95a7', border: '#262e3b',
  up: '#26a69a', down: '#ef5350', accent: '#4c8dff', amber: '#f0a33a', violet: '#b07cff',
  vol: 'rgba(120, 134, 158, 0.45)', volSuspect: 'rgba(240, 163, 58, 0.9)', volEstimated: 'rgba(176, 124, 255, 0.7)',
  bull: 'rgba(38, 166, 154, 0.16)', bear: 'rgba(239, 83, 80, 0.16)',
};
export const SEASON_COLORS = ['#4c8dff', '#26a69a', '#f0a33a', '#d6dbe4'];

function lib() {
  const L = window.LightweightCharts;
  if (!L) throw new Error('chart library missing (web/vendor/lightweight-charts.standalone.production.js)');
  return L;
}

export function baseOptions(extra = {}) {
  const L = lib();
  return {
    autoSize: true,
    layout: { background: { type: 'solid', color: COLORS.bg }, textColor: COLORS.text, fontSize: 11, attributionLogo: false,
              fontFamily: 'Inter, "Segoe UI", system-ui, -apple-system, sans-serif' },
    grid: { vertLines: { color: COLORS.grid }, horzLines: { color: COLORS.grid } },
    rightPriceScale: { borderColor: COLORS.border },
    timeScale: { borderColor: COLORS.border, rightOffset: 4, minBarSpacing: 0.5 },
    crosshair: { mode: L.CrosshairMode.Normal },
    handleScroll: true, handleScale: true,
    ...extra,
  };
}

const SERIES_KINDS = ['Line', 'Area', 'Baseline', 'Histogram', 'Candlestick', 'Bar'];
// The chart library's defaults for what a panel's options or the user may have changed, so that
// a chart drawn again starts from the same state as a new one (a price scale the user dragged
// scales itself again).
const RESET = { rightPriceScale: { scaleMargins: { top: 0.2, bottom: 0.1 }, autoScale: true, mode: 0 } };

// Charts kept across views, by panel id, for panels made with `reuse`: the market view's price
// chart. A new chart costs its canvases (allocated and cleared at the panel's size, the larger
// part of drawing a market); a view that replaces another takes the one the old view left,
// together with the element the chart lives in, and only its series and handlers are new.
const spare = new Map();

// A chart's series and handlers that belong to the panel drawing it now: the add*Series and
// subscribe* calls are recorded once per chart, so that a reused chart can be cleared.
function track(chart) {
  if (chart.__panel !== undefined) return;
  chart.__panel = null;
  chart.__handlers = [];
  for (const kind of SERIES_KINDS) {
    const add = chart[`add${kind}Series`].bind(chart);
    chart[`add${kind}Series`] = (opts = {}) => {
      const api = add(opts);
      const panel = chart.__panel;
      // Data set after the panel's point count still renames the chart.
      for (const method of ['setData', 'update']) {
        const call = api[method].bind(api);
        api[method] = (...a) => { const r = call(...a); if (panel && panel.chart === chart) panel.describe(); return r; };
      }
      if (panel) panel.series.push({ kind, api, scale: opts.priceScaleId || 'right', name: opts.title || null });
      return api;
    };
  }
  const record = (target, name) => {
    const sub = target[`subscribe${name}`].bind(target), unsub = target[`unsubscribe${name}`].bind(target);
    target[`subscribe${name}`] = (fn) => { chart.__handlers.push(() => unsub(fn)); return sub(fn); };
  };
  record(chart, 'CrosshairMove');
  record(chart, 'Click');
  const ts = chart.timeScale();
  record(ts, 'VisibleLogicalRangeChange');
  record(ts, 'VisibleTimeRangeChange');
  chart.timeScale = () => ts;
}

// Removes every series and handler of a tracked chart and puts its options back.
function clear(chart, options) {
  for (const off of chart.__handlers.splice(0)) off();
  const panel = chart.__panel;
  if (panel) for (const s of panel.series) chart.removeSeries(s.api);
  chart.applyOptions(RESET);   // merged into the chart's options, then the panel's own over them
  chart.applyOptions(baseOptions(options));
}

// A titled panel holding one chart. `legend` is a small text area in the top-left corner. The
// panel keeps the series its chart holds (`series`: kind, api, price scale, name for the CSV
// export; `name(series, text)` sets the name), and its header has PNG and CSV export buttons.
// With `reuse`, the panel keeps its chart when drawn again and hands it on when destroyed (see
// `spare`): the options of every make() then start from the library's defaults.
export class ChartPanel {
  constructor(host, { title, id, tall = false, note = '', reuse = false }) {
    this.legend = el('div', { class: 'legend' });
    this.empty = el('div', { class: 'empty-state', hidden: true });
    // The drawing is an image to assistive technology, named by the panel's title and last value.
    this.title = title;
    this.reuse = reuse;
    const kept = reuse ? spare.get(id) : null;
    if (kept) spare.delete(id);
    this.kept = kept ? kept.chart : null;
    this.box = kept ? kept.box : el('div', { class: 'chart-box', role: 'img' });
    this.box.setAttribute('aria-label', `${title}: no data`);
    this.node = el('section', { class: `panel chart-panel${tall ? ' tall' : ''}`, id, dataset: { points: '0' } },
      el('header', { class: 'panel-head' }, el('h3', { text: title }), note ? el('span', { class: 'panel-note', text: note }) : null,
        this.tools = el('span', { class: 'panel-tools' })),
      el('div', { class: 'chart-wrap' }, this.box, this.legend, this.empty));
    host.append(this.node);
    this.tools.append(exportButtons(this));
    this.chart = null;
    this.series = [];
  }
  make(options = {}) {
    let chart = this.reuse ? this.chart || this.kept : null;
    this.kept = null;
    if (chart) clear(chart, options);
    else {
      this.destroy();
      chart = lib().createChart(this.box, baseOptions(options));
      track(chart);
    }
    this.chart = chart;
    chart.__panel = this;
    this.node.chartApi = chart;   // read by the browser tests (visible range)
    this.series = [];
    this.unsettled = null;   // a live bar drawn on this chart (see applyLive of the market view)
    this.csvTable = null;    // a panel's own CSV table, when its chart's series do not say enough
    return chart;
  }
  name(series, text) { const s = this.series.find((x) => x.api === series); if (s) s.name = text; return series; }
  setPoints(n, emptyText) {
    this.node.dataset.points = String(n);
    this.empty.hidden = n > 0;
    if (n === 0) this.empty.textContent = emptyText || 'No data';
    this.describe();
  }
  // "<title>: last value <v> (<date>)" from the first series that holds data.
  describe() {
    let text = `${this.title}: no data`;
    found: for (const s of this.series) {
      const data = typeof s.api.data === 'function' ? s.api.data() : [];
      for (let i = data.length - 1; i >= 0; i--) {
        const p = data[i];
        const v = Number.isFinite(p.close) ? p.close : p.value;
        if (!Number.isFinite(v)) continue;
        const day = typeof p.time === 'string' ? ` (${p.time})` : '';
        text = `${this.title}: last value ${v.toLocaleString('en-US', { maximumFractionDigits: 6 })}${day}`;
        break found;
      }
    }
    this.box.setAttribute('aria-label', text);
  }
  // A reusable panel's chart (drawn or still unused) is handed on to the next panel of its id,
  // cleared of this panel's handlers; an older spare is removed. Other charts are removed.
  destroy() {
    const chart = this.chart || this.kept;
    this.chart = null; this.kept = null; this.node.chartApi = null;
    if (!chart) return;
    if (this.reuse) {
      for (const off of chart.__handlers.splice(0)) off();
      const old = spare.get(this.node.id);
      if (old && old.chart !== chart) old.chart.remove();
      spare.set(this.node.id, { chart, box: this.box });
      return;
    }
    chart.remove();
    this.series = [];
  }
}

export function markersForRolls(bars, rollDates, tf) {
  // Each roll goes on the first drawn bar on or after its date (aggregated bars carry `last`).
  const out = [];
  if (!bars.length) return out;
  const first = bars[0].time, lastDate = bars[bars.length - 1].last || bars[bars.length - 1].time;
  let j = 0;
  for (const r of [...rollDates].sort((a, b) => (a.date < b.date ? -1 : 1))) {
    if (!r || typeof r.date !== 'string' || r.date < first || r.date > lastDate) continue;
    while (j < bars.length && (bars[j].last || bars[j].time) < r.date) j++;
    if (j >= bars.length) break;
    const t = bars[j].time;
    // Several rolls inside one bar: on daily and weekly bars all codes show; on monthly and
    // quarterly bars only the latest, so labels stay short.
    if (out.length && out[out.length - 1].time === t) {
      const m = out[out.length - 1];
      m.text = tf === 'D' || tf === 'W' ? `${m.text} ${r.code}` : r.code;
      continue;
    }
    out.push({ time: t, position: 'aboveBar', color: COLORS.amber, shape: 'arrowDown', text: tf === 'D' || tf === 'W' ? `roll ${r.code}` : r.code });
  }
  return out;
}

// The markers that keep at least `minPx` pixels between neighbours at the chart's current zoom
// (`barPx`: pixels per bar); the latest marker always stays, older ones give way.
export function thinMarkers(markers, times, barPx, minPx = 44) {
  if (!(barPx > 0)) return markers;
  const index = new Map(times.map((t, i) => [t, i]));
  const out = [];
  let lastIdx = null;
  for (let k = markers.length - 1; k >= 0; k--) {
    const i = index.get(markers[k].time);
    if (i === undefined) continue;
    if (lastIdx !== null && (lastIdx - i) * barPx < minPx) continue;
    out.push(markers[k]); lastIdx = i;
  }
  return out.reverse();
}

export function volumeHistogram(chart, priceScaleId = 'vol') {
  const s = chart.addHistogramSeries({ priceScaleId, priceFormat: { type: 'volume' }, lastValueVisible: false, priceLineVisible: false });
  chart.priceScale(priceScaleId).applyOptions({ scaleMargins: { top: 0.8, bottom: 0 } });
  return s;
}

// Histogram across the full pane height used as background bands (3/3 periods).
export function bandSeries(chart) {
  const s = chart.addHistogramSeries({ priceScaleId: 'bands', lastValueVisible: false, priceLineVisible: false,
                                       base: 0, priceFormat: { type: 'custom', formatter: () => '' } });
  chart.priceScale('bands').applyOptions({ visible: false, scaleMargins: { top: 0, bottom: 0 } });
  return s;
}

// Seasonal charts run on a common (non-leap) year: day of year d is the date 2021-01-01 + d.
export function doyTime(doy) {
  const t = new Date(Date.UTC(2021, 0, 1) + doy * 86400000);
  return { year: 2021, month: t.getUTCMonth() + 1, day: t.getUTCDate() };
}
export function seasonalTimeOptions() {
  return {
    timeScale: { borderColor: COLORS.border, fixLeftEdge: true, fixRightEdge: true,
                 tickMarkFormatter: (t) => (typeof t === 'object' ? (t.day <= 2 ? MONTH_NAMES[t.month - 1] : `${MONTH_NAMES[t.month - 1]} ${t.day}`) : '') },
    localization: { timeFormatter: (t) => (typeof t === 'object' ? `${MONTH_NAMES[t.month - 1]} ${t.day}` : String(t)) },
  };
}
export { fmtCompact, isNum, doyLabel };
