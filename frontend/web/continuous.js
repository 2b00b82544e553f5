// The price chart's second view: the market's back-adjusted continuous contract built by the
// launcher from the archive's single-contract bars (/api/continuous), beside Yahoo's `=F` series.
// A toggle on the price chart switches between the two; the roll rule, the adjustment and the
// depth are picked beside it. Rolls show as markers with their gaps and in a table under the
// chart; the chart exports as PNG and CSV like every panel, and the whole series and the roll
// table each as CSV. Without the launcher's API the toggle is disabled and says why.
import { el, fill, arr, obj, isNum, fmtDate, api } from './core.js';
import { ChartPanel, COLORS } from './charts.js';
import { saveCsv, fileName } from './export.js';

const RULES = [['calendar', 'Calendar roll'], ['volume', 'Volume roll']];
const ADJUST = [['ratio', 'Ratio'], ['difference', 'Difference'], ['none', 'No adjustment']];
const DEPTHS = [['1', 'Front'], ['2', '2nd month']];

// The answer's bars (columns) as rows.
export function continuousRows(answer) {
  const b = obj(obj(answer).bars);
  const dates = arr(b.date);
  return dates.map((d, i) => ({
    date: d, open: arr(b.open)[i], high: arr(b.high)[i], low: arr(b.low)[i], close: arr(b.close)[i],
    contract: arr(b.contract)[i], contract_close: arr(b.contract_close)[i], contract_volume: arr(b.contract_volume)[i],
    source: arr(b.source)[i],
  }));
}

export const SERIES_COLUMNS = ['date', 'open', 'high', 'low', 'close', 'contract', 'contract_close', 'contract_volume', 'source'];
export const ROLL_COLUMNS = ['date', 'from', 'to', 'from_close', 'to_close', 'gap_points', 'gap_percent', 'rule', 'basis',
  'band_percent', 'adjustment', 'detail'];

export function seriesTable(answer) {
  return { header: SERIES_COLUMNS, rows: continuousRows(answer).map((r) => SERIES_COLUMNS.map((c) => r[c])) };
}
export function rollTable(answer) {
  return { header: ROLL_COLUMNS, rows: arr(obj(answer).rolls).map((r) => ROLL_COLUMNS.map((c) => obj(r)[c])) };
}

function select(id, label, choices, value, onchange) {
  const s = el('select', { id, 'aria-label': label, onchange: () => onchange(s.value) },
    choices.map(([v, text]) => el('option', { value: v, text, selected: v === value })));
  return s;
}

export class ContinuousPanel {
  // `main` is the market view's price panel; `fmt` writes a price in the market's notation.
  constructor(main, key, { fmt, api: withApi = true }) {
    this.main = main; this.key = key; this.fmt = fmt || ((v) => String(v)); this.withApi = withApi;
    this.choice = { rule: 'calendar', adjust: 'ratio', depth: '1' };
    this.answer = null; this.token = 0; this.dead = false;
    this.toggles = [];
    this.node = el('div', { class: 'continuous-view', id: 'continuous-view', hidden: true, dataset: { state: 'idle' } });
    main.node.before(this.node);   // in the price chart's place while that one is hidden
    this.panel = new ChartPanel(this.node, { title: 'Continuous contract', id: 'chart-continuous', tall: true });
    this.status = el('div', { class: 'curve-status muted', id: 'continuous-status' });
    this.table = el('div', { class: 'curve-table-wrap', tabindex: '0', role: 'region', 'aria-label': 'Roll table' });
    this.rollCsv = el('button', { class: 'btn tiny', id: 'continuous-rolls-csv', title: 'Save the roll table as CSV', text: 'Rolls CSV',
      onclick: () => { if (this.answer) { const t = rollTable(this.answer); saveCsv(this.fileName('rolls'), t.header, t.rows); } } });
    this.seriesCsv = el('button', { class: 'btn tiny', id: 'continuous-series-csv', title: 'Save the whole series as CSV', text: 'Series CSV',
      onclick: () => { if (this.answer) { const t = seriesTable(this.answer); saveCsv(this.fileName('series'), t.header, t.rows); } } });
    this.node.append(this.status,
      el('section', { class: 'panel term-structure', id: 'continuous-rolls' },
        el('header', { class: 'panel-head' }, el('h3', { text: 'Rolls' }),
          el('span', { class: 'panel-note', text: 'gap = new contract − old on the roll session · estimated before the archive, within the usual overnight gap' }),
          el('span', { class: 'panel-tools' }, this.seriesCsv, this.rollCsv)),
        this.table));
    main.tools.prepend(this.toggle());
    // A contract opened from the board draws on the price chart: show that chart again.
    this.observer = new MutationObserver(() => { if (main.node.dataset.contract && !this.node.hidden) this.setMode('yahoo'); });
    this.observer.observe(main.node, { attributes: true, attributeFilter: ['data-contract'] });
    this.panel.tools.prepend(this.toggle(),
      select('continuous-rule', 'Roll rule', RULES, this.choice.rule, (v) => this.pick('rule', v)),
      select('continuous-adjust', 'Adjustment', ADJUST, this.choice.adjust, (v) => this.pick('adjust', v)),
      select('continuous-depth', 'Depth', DEPTHS, this.choice.depth, (v) => this.pick('depth', v)));
  }

  fileName(what) {
    const c = this.choice;
    return fileName(this.key, `continuous-${c.rule}-${c.adjust}-${c.depth === '2' ? 'second' : 'front'}-${what}`, 'csv');
  }

  // "=F | Continuous", one on each of the two panels, showing the same state.
  toggle() {
    const button = (mode, text, title) => el('button', {
      class: `tf series-mode${mode === 'yahoo' ? ' on' : ''}`, 'data-series': mode, text, title,
      'aria-pressed': String(mode === 'yahoo'), disabled: mode === 'continuous' && !this.withApi,
      onclick: () => this.setMode(mode) });
    const group = el('span', { class: 'tf-group series-toggle', role: 'group', 'aria-label': 'Price series' },
      button('yahoo', '=F', 'Yahoo\'s continuous front-month series, as served'),
      button('continuous', 'Continuous', this.withApi ? 'Back-adjusted continuous contract from the archived contract bars'
        : 'Needs the launcher: the continuous contract is built from its archive'));
    this.toggles.push(group);
    return group;
  }

  setMode(mode) {
    if (this.dead) return;
    const on = mode === 'continuous';
    for (const g of this.toggles)
      for (const b of g.querySelectorAll('button')) {
        b.classList.toggle('on', b.dataset.series === mode);
        b.setAttribute('aria-pressed', String(b.dataset.series === mode));
      }
    this.main.node.hidden = on;
    this.node.hidden = !on;
    if (on && !this.answer) this.load();
  }

  pick(name, value) { this.choice[name] = value; this.load(); }

  async load() {
    const token = ++this.token;
    const c = this.choice;
    this.node.dataset.state = 'loading';
    this.status.textContent = 'Building the continuous contract…';
    let answer;
    try {
      answer = await api(`continuous?market=${encodeURIComponent(this.key)}&rule=${c.rule}&adjust=${c.adjust}&depth=${c.depth}`);
    } catch (e) {
      if (token !== this.token || this.dead) return;
      this.answer = null;
      this.node.dataset.state = 'error';
      this.status.textContent = `Continuous contract unavailable: ${(e && e.body && e.body.error) || (e && e.message) || 'error'}`;
      this.panel.make();
      this.panel.setPoints(0, 'Unavailable');
      fill(this.table);
      return;
    }
    if (token !== this.token || this.dead) return;
    this.answer = answer;
    this.draw(answer);
  }

  draw(answer) {
    const rows = continuousRows(answer);
    const chart = this.panel.make({ rightPriceScale: { borderColor: COLORS.border, scaleMargins: { top: 0.12, bottom: 0.08 } } });
    const candles = this.panel.name(chart.addCandlestickSeries({ upColor: COLORS.up, downColor: COLORS.down, borderVisible: false,
      wickUpColor: COLORS.up, wickDownColor: COLORS.down }), 'continuous');
    candles.setData(rows.filter((r) => [r.open, r.high, r.low, r.close].every(isNum))
      .map((r) => ({ time: r.date, open: r.open, high: r.high, low: r.low, close: r.close })));
    const first = rows.length ? rows[0].date : '', last = rows.length ? rows[rows.length - 1].date : '';
    const rolls = arr(answer.rolls);
    const times = new Set(rows.map((r) => r.date));
    const markers = [];
    for (const r of rolls) {
      if (!r || !times.has(r.date) || r.date < first || r.date > last) continue;
      const est = r.basis === 'estimated';
      markers.push({ time: r.date, position: 'aboveBar', shape: 'arrowDown', color: est ? COLORS.violet : COLORS.amber,
        text: `${r.to} ${est ? '≈' : ''}${r.gap_points >= 0 ? '+' : ''}${this.fmt(r.gap_points)}` });
    }
    candles.setMarkers(markers);
    this.panel.setPoints(rows.length, 'No archived contract bars or =F history for this market yet');
    const c = this.choice;
    fill(this.panel.legend, el('span', { text: `${RULES.find((x) => x[0] === c.rule)[1]} · ${ADJUST.find((x) => x[0] === c.adjust)[1]} · ${c.depth === '2' ? 'second month' : 'front'}` }),
      rows.length ? el('span', { class: 'muted', text: ` · held now: ${rows[rows.length - 1].contract}` }) : null);
    const fallbacks = arr(answer.segments).filter((s) => s && s.fallback);
    const rules = obj(answer.rules);
    fill(this.status,
      el('div', { text: answer.contract_start ? `Contract bars from ${fmtDate(answer.contract_start)}${first && first < answer.contract_start ? `; before that the =F series (${fmtDate(first)} on), its rolls estimated` : ''}.`
        : rows.length ? 'No archived contract bars yet: the =F series with its rolls estimated.' : '' }),
      rules.calendar ? el('div', { text: `Rules: calendar: ${rules.calendar}; volume: ${rules.volume || ''}; ${rules.open_interest || ''}.` }) : null,
      ...fallbacks.map((s) => el('div', { class: 'warn-text', text: `${s.contract}: ${s.fallback}` })));
    this.renderTable(rolls);
    this.node.dataset.state = 'ready';
    this.node.dataset.rolls = String(rolls.length);
  }

  renderTable(rolls) {
    if (!rolls.length) { fill(this.table, el('div', { class: 'empty-inline', text: 'No rolls in this series.' })); return; }
    const head = ['Date', 'From', 'To', 'From close', 'To close', 'Gap', 'Gap %', 'Rule', 'Basis', 'Adjustment'];
    const pct = (v) => (isNum(v) ? `${v >= 0 ? '+' : ''}${v.toFixed(2)}%` : '—');
    const body = [...rolls].reverse().map((r) => el('tr', { dataset: { date: r.date, basis: r.basis }, title: r.detail || '' },
      el('td', { text: r.date }), el('td', { text: r.from }), el('td', { text: r.to }),
      el('td', { class: 'num', text: this.fmt(r.from_close) }), el('td', { class: 'num', text: this.fmt(r.to_close) }),
      el('td', { class: 'num', text: `${r.gap_points >= 0 ? '+' : ''}${this.fmt(r.gap_points)}` }),
      el('td', { class: 'num', text: pct(r.gap_percent) }), el('td', { text: r.rule }),
      el('td', { text: r.basis === 'estimated' && isNum(r.band_percent) ? `estimated ±${r.band_percent.toFixed(2)}%` : r.basis }),
      el('td', { text: r.adjustment })));
    fill(this.table, el('table', { class: 'curve-table roll-table' },
      el('thead', {}, el('tr', {}, head.map((h) => el('th', { text: h })))), el('tbody', {}, body)));
  }

  destroy() { this.dead = true; this.observer.disconnect(); this.panel.destroy(); }
}
