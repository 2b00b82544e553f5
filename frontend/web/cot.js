// Positioning in depth, from ff_data/cot_detail.json: every trader group of the market's COT
// reports as net lines with toggles, the COT index (net scaled 0–100 over 26 or 156 weeks) with
// its extreme bands, and a table of the latest week; plus the screener's optional column with the
// managed-money (or leveraged-funds) index. The market view and the screener call in here.
import { el, arr, obj, isNum, fmtInt, fmtCompact, loadSideFile } from './core.js';
import { ChartPanel, COLORS } from './charts.js';

const GROUP_COLORS = ['#4c8dff', '#26a69a', '#f0a33a', '#b07cff', '#ef5350', '#d6dbe4'];
// Groups drawn before the user chooses: the hedgers and the speculators of each report.
const DEFAULT_GROUPS = { disaggregated: ['prod_merc', 'm_money'], tff: ['dealer', 'lev_money'], legacy: ['comm', 'noncomm'] };
const REPORT_LABELS = { disaggregated: 'Disaggregated', tff: 'Financial (TFF)', legacy: 'Legacy' };

export function loadCotDetail(version) { return loadSideFile('cot_detail.json', version, null); }

function store(name, fallback) {
  try { const v = JSON.parse(localStorage.getItem(name) || 'null'); return v === null ? fallback : v; } catch { return fallback; }
}
function extremeClass(v, doc) {
  const ex = obj(obj(doc).extreme);
  const hi = isNum(ex.high) ? ex.high : 90, lo = isNum(ex.low) ? ex.low : 10;
  return !isNum(v) ? '' : v >= hi ? 'ext-high' : v <= lo ? 'ext-low' : '';
}
function fmtIdx(v) { return isNum(v) ? v.toFixed(1) : '—'; }
function fmtSigned(v) { return isNum(v) ? `${v > 0 ? '+' : ''}${fmtInt(v)}` : '—'; }
function fmtShare(v) { return isNum(v) ? `${v.toFixed(1)}%` : '—'; }

// The market's COT groups below its COT panel.
export class CotGroupsPanel {
  constructor(host, key, ctx) {
    this.key = key; this.ctx = ctx; this.dead = false;
    this.controls = el('div', { class: 'cot-controls' });
    this.charts = el('div', { class: 'cot-charts' });
    this.table = el('div', { class: 'cot-table-wrap', tabindex: '0', role: 'region', 'aria-label': 'COT groups table' });
    this.node = el('section', { class: 'panel cot-groups', id: 'cot-groups' },
      el('header', { class: 'panel-head' }, el('h3', { text: 'COT groups' }), el('span', { class: 'panel-note', text: 'net by trader group · COT index' })),
      this.controls, this.charts, this.table);
    host.append(this.node);
    this.netPanel = new ChartPanel(this.charts, { title: 'Net positions', id: 'chart-cot-groups' });
    this.idxPanel = new ChartPanel(this.charts, { title: 'COT index', id: 'chart-cot-index', note: '≥ 90 / ≤ 10 extremes' });
    this.weeks = store('orvanta.cotIndexWeeks', 26) === 156 ? 156 : 26;
    loadCotDetail(obj(ctx.cfg).dataVersion).then((doc) => { if (!this.dead) this.show(doc); });
  }
  destroy() { this.dead = true; this.netPanel.destroy(); this.idxPanel.destroy(); }

  show(doc) {
    this.doc = obj(doc);
    this.market = obj(obj(this.doc.markets)[this.key]);
    const reports = Object.keys(obj(this.market.reports));
    this.node.dataset.reports = String(reports.length);
    if (!reports.length) {
      this.controls.replaceChildren(el('div', { class: 'empty-inline', text: 'No trader-group data for this market.' }));
      this.netPanel.setPoints(0, 'No trader-group data.');
      this.idxPanel.setPoints(0, 'No trader-group data.');
      return;
    }
    const saved = store('orvanta.cotReport', null);
    this.report = reports.includes(saved) ? saved : reports.includes(this.market.primary) ? this.market.primary : reports[0];
    this.render();
  }

  groupsOf(report) { return arr(obj(obj(this.doc.reports)[report]).groups).filter((g) => g && g.key); }

  render() {
    const reports = Object.keys(obj(this.market.reports));
    const groups = this.groupsOf(this.report);
    const on = new Set(store(`orvanta.cotGroups.${this.report}`, DEFAULT_GROUPS[this.report] || groups.map((g) => g.key)));
    const reportChips = el('div', { class: 'chips', role: 'group', 'aria-label': 'COT report' }, reports.map((r) =>
      el('button', { class: `chip${r === this.report ? ' on' : ''}`, 'aria-pressed': String(r === this.report), 'data-report': r, text: REPORT_LABELS[r] || r,
        onclick: () => { this.report = r; localStorage.setItem('orvanta.cotReport', JSON.stringify(r)); this.render(); } })));
    const groupChips = el('div', { class: 'chips cot-toggles', role: 'group', 'aria-label': 'Trader groups' }, groups.map((g, i) =>
      el('label', { class: `chip toggle${on.has(g.key) ? ' on' : ''}`, 'data-group': g.key },
        el('i', { class: 'swatch', style: `background:${GROUP_COLORS[i % GROUP_COLORS.length]}` }),
        el('input', { type: 'checkbox', checked: on.has(g.key), onchange: (e) => {
          if (e.target.checked) on.add(g.key); else on.delete(g.key);
          localStorage.setItem(`orvanta.cotGroups.${this.report}`, JSON.stringify([...on]));
          this.render();
        } }), ` ${g.label || g.key}`)));
    const weekChips = el('div', { class: 'chips', role: 'group', 'aria-label': 'Index window' }, [26, 156].map((w) =>
      el('button', { class: `chip${w === this.weeks ? ' on' : ''}`, 'aria-pressed': String(w === this.weeks), 'data-weeks': String(w), text: `${w} weeks`,
        onclick: () => { this.weeks = w; localStorage.setItem('orvanta.cotIndexWeeks', String(w)); this.render(); } })));
    this.controls.replaceChildren(reportChips, groupChips, el('span', { class: 'spacer' }), weekChips);
    this.drawNet(groups, on);
    this.drawIndex(groups, on);
    this.drawTable(groups);
  }

  series(groups, on, field) {
    const rep = obj(obj(this.market.reports)[this.report]);
    const dates = arr(rep.dates);
    const out = [];
    groups.forEach((g, i) => {
      if (!on.has(g.key)) return;
      const values = arr(obj(obj(rep.groups)[g.key])[field]);
      const data = [];
      dates.forEach((d, j) => { if (typeof d === 'string' && isNum(values[j])) data.push({ time: d.slice(0, 10), value: values[j] }); });
      out.push({ g, color: GROUP_COLORS[i % GROUP_COLORS.length], data });
    });
    return out;
  }

  drawNet(groups, on) {
    const panel = this.netPanel;
    const chart = panel.make({ rightPriceScale: { borderColor: COLORS.border, scaleMargins: { top: 0.12, bottom: 0.08 } } });
    let points = 0;
    const legend = [];
    for (const { g, color, data } of this.series(groups, on, 'net')) {
      const s = chart.addLineSeries({ color, lineWidth: 2, priceLineVisible: false, priceFormat: { type: 'custom', formatter: fmtCompact } });
      s.setData(data);
      panel.name(s, g.label || g.key);
      points += data.length;
      if (data.length) legend.push(el('span', { style: `color:${color}` }, `${g.label || g.key} `, el('b', { text: fmtCompact(data[data.length - 1].value) })));
    }
    panel.setPoints(points, on.size ? 'No positions for these groups.' : 'Choose a trader group above.');
    panel.legend.replaceChildren(...legend);
    chart.timeScale().fitContent();
  }

  drawIndex(groups, on) {
    const panel = this.idxPanel;
    const chart = panel.make({ rightPriceScale: { borderColor: COLORS.border, scaleMargins: { top: 0.06, bottom: 0.06 } } });
    const lines = this.series(groups, on, `index_${this.weeks}`);
    const ex = obj(this.doc.extreme);
    const hi = isNum(ex.high) ? ex.high : 90, lo = isNum(ex.low) ? ex.low : 10;
    const times = [...new Set(lines.flatMap((l) => l.data.map((d) => d.time)))].sort();
    if (times.length) {
      // The extreme bands: shaded from the threshold to the edge of the 0–100 scale.
      const band = (top, base, color) => {
        const s = chart.addBaselineSeries({ baseValue: { type: 'price', price: base }, lineVisible: false, lastValueVisible: false,
          priceLineVisible: false, crosshairMarkerVisible: false, topLineColor: 'transparent', bottomLineColor: 'transparent',
          topFillColor1: color, topFillColor2: color, bottomFillColor1: 'transparent', bottomFillColor2: 'transparent' });
        s.setData(times.map((time) => ({ time, value: top })));
      };
      band(100, hi, 'rgba(38,166,154,0.14)');
      band(lo, 0, 'rgba(239,83,80,0.14)');
    }
    let points = 0;
    const legend = [];
    for (const { g, color, data } of lines) {
      const s = chart.addLineSeries({ color, lineWidth: 2, priceLineVisible: false,
        autoscaleInfoProvider: () => ({ priceRange: { minValue: 0, maxValue: 100 } }) });
      s.setData(data);
      panel.name(s, g.label || g.key);
      points += data.length;
      if (data.length) {
        const v = data[data.length - 1].value;
        legend.push(el('span', { style: `color:${color}` }, `${g.label || g.key} `, el('b', { class: extremeClass(v, this.doc), text: fmtIdx(v) })));
      }
    }
    panel.setPoints(points, on.size ? `Fewer than ${this.weeks} weeks of history, or a flat one.` : 'Choose a trader group above.');
    panel.legend.replaceChildren(el('span', { class: 'muted', text: `${this.weeks}-week index · ` }), ...legend);
    chart.timeScale().fitContent();
  }

  drawTable(groups) {
    const rep = obj(obj(this.market.reports)[this.report]);
    const latest = obj(rep.latest);
    const rows = groups.map((g) => {
      const r = obj(obj(latest.groups)[g.key]);
      const idx = (w) => el('td', { class: `num ${extremeClass(r[`index_${w}`], this.doc)}`, title: r[`extreme_${w}`] ? `${r[`extreme_${w}`]} extreme` : '',
        text: fmtIdx(r[`index_${w}`]) });
      return el('tr', { 'data-group': g.key },
        el('td', { text: g.label || g.key }),
        el('td', { class: 'num', text: fmtInt(r.long) }),
        el('td', { class: 'num', text: fmtInt(r.short) }),
        el('td', { class: 'num', text: g.spread ? fmtInt(r.spread) : '' }),
        el('td', { class: `num ${isNum(r.net) ? (r.net >= 0 ? 'up' : 'down') : ''}`, text: fmtInt(r.net) }),
        el('td', { class: 'num', text: fmtSigned(r.net_change) }),
        el('td', { class: 'num', text: `${fmtShare(r.pct_long)} / ${fmtShare(r.pct_short)}` }),
        el('td', { class: 'num', text: g.traders ? `${fmtInt(r.traders_long)} / ${fmtInt(r.traders_short)}` : '' }),
        idx(26), idx(156));
    });
    const head = el('tr', {}, ['Group', 'Long', 'Short', 'Spreading', 'Net', 'Net w/w', '% of OI (L/S)', 'Traders (L/S)', 'Index 26w', 'Index 156w']
      .map((h, i) => el('th', { class: i ? 'num' : '', text: h })));
    this.table.replaceChildren(
      el('div', { class: 'muted cot-asof', text: `Week of ${latest.date || '—'} · open interest ${fmtInt(latest.oi)} · ${obj(obj(this.doc.reports)[this.report]).name || ''}` }),
      el('table', { class: 'cot-table', id: 'cot-latest' }, el('thead', {}, head), el('tbody', {}, rows)));
  }
}

// ---------- screener column ----------

// The speculators' index of a market: managed money (disaggregated) or leveraged funds (TFF).
export function specIndex(doc, key) {
  const m = obj(obj(obj(doc).markets)[key]);
  for (const [report, group, label] of [['disaggregated', 'm_money', 'MM'], ['tff', 'lev_money', 'LF']]) {
    const g = obj(obj(obj(obj(m.reports)[report]).latest).groups)[group];
    if (g && (isNum(g.index_26) || isNum(g.index_156))) return { label, i26: g.index_26, i156: g.index_156 };
  }
  return null;
}

export const screenerCotIndex = {
  enabled: () => store('orvanta.screenerCotIndex', false) === true,
  toggle(onChange) {
    return el('label', { class: 'chip toggle', id: 'toggle-cot-index' }, el('input', { type: 'checkbox', checked: this.enabled(),
      onchange: (e) => { localStorage.setItem('orvanta.screenerCotIndex', JSON.stringify(e.target.checked)); onChange(); } }), ' COT index');
  },
  value(doc, key) { const s = specIndex(doc, key); return s && isNum(s.i26) ? s.i26 : -1; },
  cell(doc, key) {
    const s = specIndex(doc, key);
    if (!s) return el('td', { class: 'num muted cot-idx', text: '—' });
    return el('td', { class: `num cot-idx ${extremeClass(s.i26, doc)}`, title: `${s.label === 'MM' ? 'managed money' : 'leveraged funds'} index: 26 weeks ${fmtIdx(s.i26)}, 156 weeks ${fmtIdx(s.i156)}` },
      el('span', { class: 'tag tiny', text: s.label }), ` ${fmtIdx(s.i26)}`);
  },
};
