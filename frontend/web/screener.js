// Screener view: every market's seasonal, hedger and structure signals with the score, sortable
// and filterable, 3/3 setups highlighted; above it the Weekly Outlook built from the 3/3 log's
// active periods and seasonal runways and from the seasonal events due within the week.
import { el, arr, obj, isNum, priceFormatter, fmtPct, signClass, fmtDate, relDays, daysBetween, todayIso, isoDay, addDaysIso } from './core.js';
import { loadCotDetail, screenerCotIndex } from './cot.js';
import { saveCsv, fileName } from './export.js';
import { searchMarkets } from './search.js';
import { loadTrackRecord, historyCell, historySortValue, todayStats } from './track_record.js';

// Texts sort as people read them: "2-Year" before "10-Year".
const NATURAL = new Intl.Collator('en', { numeric: true, sensitivity: 'base' });
const SIG_ORDER = { bullish: 1, premium: 1, neutral: 0, bearish: -1, discount: -1 };
const COLUMNS = [
  ['display_name', 'Market'], ['category', 'Category'], ['last', 'Last', 'num'], ['change_pct', 'Chg %', 'num'],
  ['seasonal', 'Seasonal'], ['cot_hedge', 'Hedgers'], ['structure', 'Structure'], ['score', 'Score', 'num'], ['history', 'History', 'num'], ['event', 'Next seasonal event'],
];

function sigCell(v) {
  if (!v) return el('span', { class: 'sig none', text: '—' });
  return el('span', { class: `sig ${v}`, text: v });
}

export function eventWords(ev, today = todayIso()) {
  if (!ev || !isoDay(ev.date)) return '—';
  const dir = ev.direction === 'bearish' ? 'bearish' : 'bullish';
  const what = ev.type === 'offset' ? `${dir} season ends` : `${dir} season starts`;
  return `${what} ${relDays(ev.date, today)}`;
}

export class ScreenerView {
  constructor(host, ctx) {
    this.host = host; this.ctx = ctx;
    this.sort = JSON.parse(localStorage.getItem('orvanta.screenerSort') || 'null') || { key: 'score', dir: -1 };
    this.filter = 'all'; this.only33 = false; this.query = '';
  }
  destroy() { this.host.replaceChildren(); }

  async show() {
    this.host.replaceChildren(el('div', { class: 'loading-block' }, el('div', { class: 'spinner' }), 'Loading screener…'));
    const [rows, log, cot, track] = await Promise.all([this.ctx.screener, this.ctx.log, loadCotDetail(obj(this.ctx.cfg).dataVersion),
      loadTrackRecord(obj(this.ctx.cfg).dataVersion)]);
    this.cotDoc = cot;
    this.trackDoc = track;
    this.rows = arr(rows).filter((r) => r && typeof r.key === 'string');
    this.log = obj(log);
    this.render();
  }

  render() {
    const today = todayIso();
    const cats = [...new Set(this.rows.map((r) => r.category).filter(Boolean))];
    this.host.replaceChildren();
    this.host.append(el('div', { class: 'view-head' }, el('h1', { text: 'Screener' }),
      el('span', { class: 'muted', text: `${this.rows.length} markets · seasonal + hedgers + structure; ±3 is a 3/3 setup` })));
    this.host.append(this.outlook(today));

    const chips = el('div', { class: 'chips', role: 'group', 'aria-label': 'Category filter' });
    for (const c of ['all', ...cats]) {
      chips.append(el('button', { class: `chip${this.filter === c ? ' on' : ''}`, 'aria-pressed': String(this.filter === c), 'data-cat': c, text: c === 'all' ? 'All' : c,
        onclick: () => { this.filter = c; this.render(); } }));
    }
    chips.append(el('label', { class: 'chip toggle' }, el('input', { type: 'checkbox', checked: this.only33, onchange: (e) => { this.only33 = e.target.checked; this.render(); } }), ' 3/3 only'));
    chips.append(screenerCotIndex.toggle(() => this.render()));
    const search = el('input', { class: 'search', type: 'search', placeholder: 'Filter markets…', value: this.query,
      oninput: (e) => { this.query = e.target.value; this.fillBody(today); } });
    const csv = el('button', { class: 'btn tiny', id: 'screener-csv', text: 'CSV', title: 'Save the rows shown as CSV', onclick: () => this.saveCsv() });
    this.host.append(el('div', { class: 'toolbar' }, chips, el('span', { class: 'spacer' }), search, csv));

    const head = el('tr', {}, COLUMNS.map(([k, label, cls]) => el('th', {
      class: `${cls || ''} col-${k} sortable${this.sort.key === k ? (this.sort.dir > 0 ? ' asc' : ' desc') : ''}`, 'data-key': k, tabindex: '0',
      onclick: () => this.setSort(k), onkeydown: (e) => { if (e.key === 'Enter') this.setSort(k); } }, label)));
    if (screenerCotIndex.enabled()) head.append(el('th', { class: 'num sortable', 'data-key': 'cot_index', onclick: () => this.setSort('cot_index'), title: 'managed-money (MM) or leveraged-funds (LF) COT index, 26 weeks' }, 'COT idx'));
    this.tbody = el('tbody');
    this.host.append(el('div', { class: 'panel table-panel' }, el('table', { class: 'screener', id: 'screener-table' }, el('thead', {}, head), this.tbody)));
    this.fillBody(today);
  }

  setSort(k) {
    this.sort = this.sort.key === k ? { key: k, dir: -this.sort.dir } : { key: k, dir: k === 'display_name' || k === 'category' || k === 'event' ? 1 : -1 };
    localStorage.setItem('orvanta.screenerSort', JSON.stringify(this.sort));
    this.render();
  }

  sortValue(r, k) {
    if (k === 'cot_index') return screenerCotIndex.value(this.cotDoc, r.key);
    if (k === 'history') return historySortValue(this.trackDoc, r);
    if (k === 'event') return r.seasonal_event && isoDay(r.seasonal_event.date) ? r.seasonal_event.date : '9999';
    if (k === 'seasonal' || k === 'cot_hedge' || k === 'structure') return r[k] ? SIG_ORDER[r[k]] ?? 0 : -9;
    if (k === 'score') return isNum(r.score) ? r.score * 10 + (isNum(r.cot_hedge_pos) ? r.cot_hedge_pos : 0) : -99;
    const v = r[k];
    return v === null || v === undefined ? (typeof v === 'string' ? '' : -Infinity) : v;
  }

  fillBody(today) {
    const found = searchMarkets(Object.fromEntries(this.rows.map((r) => [r.key, r])), this.query);
    const hits = found && new Set(found);
    const { key, dir } = this.sort;
    const rows = this.rows
      .filter((r) => this.filter === 'all' || r.category === this.filter)
      .filter((r) => !this.only33 || Math.abs(r.score) === 3)
      .filter((r) => !hits || hits.has(r.key))
      .map((r, i) => ({ r, i }))
      .sort((a, b) => {
        const x = this.sortValue(a.r, key), y = this.sortValue(b.r, key);
        const c = typeof x === 'string' || typeof y === 'string' ? NATURAL.compare(String(x), String(y)) : x - y;
        return c * dir || a.i - b.i;
      });
    this.shown = rows.map(({ r }) => r);
    this.tbody.replaceChildren(...rows.map(({ r }) => {
      const s = isNum(r.score) ? r.score : 0;
      const changed = r.cot_hedge && r.cot_hedge_prev && r.cot_hedge !== r.cot_hedge_prev;
      return el('tr', { class: `srow${Math.abs(s) === 3 ? ` setup ${s > 0 ? 'bull' : 'bear'}` : ''}`, 'data-key': r.key, tabindex: '0',
        onclick: () => this.ctx.navigate(`#/m/${r.key}`), onkeydown: (e) => { if (e.key === 'Enter') this.ctx.navigate(`#/m/${r.key}`); } },
        el('td', {}, el('b', { text: r.display_name || r.key }), Math.abs(s) === 3 ? el('span', { class: `tag tiny ${s > 0 ? 'bull' : 'bear'}`, text: '3/3' }) : null),
        el('td', { class: 'muted col-category', text: r.category || '' }),
        el('td', { class: 'num', text: priceFormatter(r.key).text(r.last), title: priceFormatter(r.key).title(r.last) }),
        el('td', { class: `num ${signClass(r.change_pct)}`, text: fmtPct(r.change_pct) }),
        el('td', {}, sigCell(r.seasonal)),
        el('td', { title: r.cot_label || '' }, sigCell(r.cot_hedge),
          changed ? el('span', { class: 'flip', title: `previous report: ${r.cot_hedge_prev}`, text: ` ⟲ was ${r.cot_hedge_prev}` }) : null,
          isNum(r.cot_hedge_pos) ? el('span', { class: 'posbar', title: `${Math.round(r.cot_hedge_pos * 100)}% of the 182-day range` }, el('i', { style: `left:${Math.round(r.cot_hedge_pos * 100)}%` })) : null),
        el('td', {}, sigCell(r.structure)),
        el('td', { class: `num score s${s}`, text: s > 0 ? `+${s}` : String(s) }),
        historyCell(this.trackDoc, r),
        el('td', { class: 'event', title: r.seasonal_event ? `${r.seasonal_event.type} on ${r.seasonal_event.date}` : '', text: eventWords(r.seasonal_event, today) }),
        screenerCotIndex.enabled() ? screenerCotIndex.cell(this.cotDoc, r.key) : null);
    }));
    if (!rows.length) {
      const what = [this.filter !== 'all' ? `in ${this.filter}` : '', this.only33 ? 'with a 3/3 setup' : '', this.query.trim() ? `matching "${this.query.trim()}"` : ''].filter(Boolean).join(' ');
      this.tbody.append(el('tr', { class: 'empty-row' }, el('td', { colspan: String(COLUMNS.length + 1), class: 'empty-inline', text: `No markets ${what || 'in this data set'}.` })));
    }
    this.host.querySelector('.view-head .muted').textContent = `${rows.length} of ${this.rows.length} markets · seasonal + hedgers + structure; ±3 is a 3/3 setup`;
  }

  // The rows shown (filter and sort as on screen), every column with its raw value.
  saveCsv() {
    const cot = screenerCotIndex.enabled();
    const header = ['market', 'key', 'category', 'last', 'change_pct', 'seasonal', 'cot_hedge', 'structure', 'score', 'history_share', 'history_episodes', 'event_type', 'event_direction', 'event_date'];
    if (cot) header.push('cot_index');
    saveCsv(fileName('screener', this.filter === 'all' ? 'all-markets' : this.filter, 'csv'), header, arr(this.shown).map((r) => {
      const ev = obj(r.seasonal_event);
      const hist = obj(todayStats(this.trackDoc, r.key));
      const row = [r.display_name || r.key, r.key, r.category, r.last, r.change_pct, r.seasonal, r.cot_hedge, r.structure, r.score, hist.share, hist.episodes, ev.type, ev.direction, ev.date];
      if (cot) { const v = screenerCotIndex.value(this.cotDoc, r.key); row.push(v >= 0 ? v : null); }
      return row;
    }));
  }

  outlook(today) {
    const box = el('section', { class: 'panel outlook', id: 'weekly-outlook' }, el('header', { class: 'panel-head' }, el('h3', { text: 'Weekly outlook' }),
      el('span', { class: 'panel-note', text: `week of ${fmtDate(today)}` })));
    const names = new Map(this.rows.map((r) => [r.key, r.display_name || r.key]));
    const cards = el('div', { class: 'outlook-grid' });
    const active = Object.entries(this.log).filter(([, e]) => e && (e.active === 'bullish' || e.active === 'bearish'));
    for (const [key, e] of active) {
      const open = arr(e.periods).filter((p) => p && !p.end).pop();
      const since = open && isoDay(open.start) ? open.start : null;
      const ran = since ? daysBetween(since, today) : null;
      const rw = obj(e.runway);
      cards.append(el('button', { class: `ol-card ${e.active}`, onclick: () => this.ctx.navigate(`#/m/${key}`) },
        el('div', { class: 'ol-title' }, el('b', { text: names.get(key) || key }), el('span', { class: `sig ${e.active}`, text: `3/3 ${e.active}` })),
        el('div', { class: 'ol-line', text: since ? `aligned since ${fmtDate(since)}${ran !== null && ran >= 0 ? ` (${ran} day${ran === 1 ? '' : 's'})` : ''}` : 'aligned' }),
        el('div', { class: 'ol-line muted', text: isNum(rw.days) ? `seasonal ${rw.direction || e.active} support for ${rw.days} more day${rw.days === 1 ? '' : 's'} (to ${fmtDate(rw.until)})` : 'no seasonal runway' })));
    }
    const weekEnd = addDaysIso(today, 7);
    const soon = this.rows.filter((r) => r.seasonal_event && isoDay(r.seasonal_event.date) && r.seasonal_event.date >= today && r.seasonal_event.date <= weekEnd)
      .sort((a, b) => (a.seasonal_event.date < b.seasonal_event.date ? -1 : 1));
    const list = el('ul', { class: 'ol-events' }, soon.map((r) => el('li', {},
      el('a', { href: `#/m/${r.key}`, text: r.display_name || r.key }), ` — ${eventWords(r.seasonal_event, today)}`)));
    box.append(active.length ? cards : el('div', { class: 'empty-inline', text: 'No active 3/3 setup right now.' }),
      el('h4', { text: 'Seasonal turns this week' }), soon.length ? list : el('div', { class: 'empty-inline', text: 'No seasonal turn within 7 days.' }));
    return box;
  }
}
