// The seasonal part of the market view: the average-year chart with the current year over it, the
// band of the years' spread (min–max and 25–75 %), a detrended mode, chips to leave years out
// (each change recomputes everything at once and is kept per market), and the seasonal window
// table with the strongest windows of the history. A delivery-month selector redraws the chart
// from that month's own contracts (the archive's single-contract bars, read through the
// launcher): each contract year's path, their averages and band, chips per contract year; the
// window table stays on the continuous closes. The arithmetic is in seasonal_math.js.
import { el, fill, fmtPct, signClass, dayOfYear, todayIso, doyLabel, api, arr, obj, MONTH_NAMES } from './core.js';
import { COLORS, SEASON_COLORS, doyTime, seasonalTimeOptions, bandSeries } from './charts.js';
import { levelRows, latestFullYear, seasonalCurves, deliveryCurves, rollAdjustedCount, WINDOWS } from './seasonal.js';
import { rowsByYear, usableYear, yearPath, spreadBand, windowMoves, strongestWindows, sessionIndex, mdOfDoy, validMd, contractYears, MONTH_LETTERS } from './seasonal_math.js';
import { saveCsv, fileName } from './export.js';

const STATUS_TEXT = { ok: '', excluded: 'left out', 'no-entry': 'no session near the entry day', 'no-exit': 'no session near the exit day', 'no-session': 'no session inside the window',
  open: 'open: exit day ahead' };
const BAND_YEARS = WINDOWS[WINDOWS.length - 1].years;

// An opaque colour: `hex` laid over the chart background with opacity `a`. The band is drawn as
// stacked filled areas, which only works with opaque fills.
function over(hex, a) {
  const c = (h, i) => parseInt(h.slice(1 + 2 * i, 3 + 2 * i), 16);
  return `rgb(${[0, 1, 2].map((i) => Math.round(c(COLORS.bg, i) + (c(hex, i) - c(COLORS.bg, i)) * a)).join(',')})`;
}

// The years' spread as stacked areas, from the top: max..75 % light, 75..25 % stronger,
// 25 %..min light, and below min the background. `timeOf(k)` is the chart time of day index k.
function drawBand(chart, panel, line, band, timeOf) {
  const area = (values, color, name) => {
    const s = chart.addAreaSeries({ ...line, lineColor: color, lineWidth: 1, topColor: color, bottomColor: color, crosshairMarkerVisible: false });
    s.setData(values.map((v, k) => ({ time: timeOf(k), value: v })));
    panel.name(s, name);
  };
  area(band.max, over(COLORS.accent, 0.14), 'band max');
  area(band.q75, over(COLORS.accent, 0.3), 'band 75%');
  area(band.q25, over(COLORS.accent, 0.14), 'band 25%');
  area(band.min, COLORS.bg, 'band min');
}

const mdLabel = (md) => doyLabel(dayOfYear(`2021-${md}`));
const fmtMove = (v) => fmtPct(v, 2);

function stored(name, fallback) { try { return JSON.parse(localStorage.getItem(name)) ?? fallback; } catch { return fallback; } }

export class SeasonalView {
  // `contracts`: the market's contract board; its month letters seed the delivery-month list.
  constructor(panel, host, key, history, { contracts = [] } = {}) {
    this.panel = panel; this.host = host; this.key = key;
    this.months = new Set(arr(contracts).map((c) => obj(c).month_code).filter((m) => typeof m === 'string' && m.length === 1 && MONTH_LETTERS.includes(m)));
    const d = stored(`orvanta.seasonalDelivery.${key}`, '');
    this.delivery = typeof d === 'string' && d.length === 1 && MONTH_LETTERS.includes(d) ? d : '';
    if (this.delivery) this.months.add(this.delivery);
    this.deliveryData = new Map();
    this.deliveryExclude = new Map();
    this.levels = levelRows(history);
    this.rolls = rollAdjustedCount(history);
    this.index = sessionIndex(this.levels);
    this.byYear = rowsByYear(this.levels);
    this.lastFull = this.levels.length ? latestFullYear(this.levels) : null;
    this.exclude = new Set(stored(`orvanta.seasonalExclude.${key}`, []).filter((y) => this.byYear.has(y)));
    this.band = stored('orvanta.seasonalBand', false) === true;
    this.detrend = stored('orvanta.seasonalDetrend', false) === true;
    const today = dayOfYear(todayIso()) ?? 0;
    const w = stored(`orvanta.seasonalWindow.${key}`, null);
    this.window = w && validMd(w.entry) && validMd(w.exit) ? w : { entry: mdOfDoy(today), exit: mdOfDoy(today + 30) };
    this.scan = 0;
  }

  render() {
    const toggle = (what, label, title) => el('button', { class: `chip tiny${this[what] ? ' on' : ''}`, 'data-seasonal': what, title, text: label,
      onclick: (e) => { this[what] = !this[what]; e.currentTarget.classList.toggle('on', this[what]); localStorage.setItem(`orvanta.seasonal${what[0].toUpperCase()}${what.slice(1)}`, JSON.stringify(this[what])); this.update(); } });
    this.monthSelect = el('select', { id: 'seasonal-delivery', class: 'md-input delivery-select', 'aria-label': 'Delivery month',
      title: "Continuous history, or one delivery month's own contracts", onchange: () => this.setDelivery(this.monthSelect.value) });
    this.fillMonths();
    this.panel.tools.prepend(this.monthSelect, toggle('band', 'Band', 'Spread of the years: min–max and 25–75 %'),
      toggle('detrend', 'Detrend', "Each year's linear trend removed"));
    // Every delivery month the archive holds bars for joins the list when the launcher answers.
    api(`market-contracts?market=${encodeURIComponent(this.key)}`).then((held) => {
      for (const c of arr(obj(held).contracts)) {
        const m = /^\d{4}-(\d{2})/.exec(String(obj(c).delivery_month || ''));
        if (m && +m[1] >= 1 && +m[1] <= 12) this.months.add(MONTH_LETTERS[+m[1] - 1]);
      }
      this.fillMonths();
    }, () => { /* no launcher: the board's months only */ });
    if (this.delivery) this.loadDelivery(this.delivery);
    if (!this.levels.length) { this.drawChart(); return; }
    this.chips = el('div', { class: 'year-chips', role: 'group', 'aria-label': 'Years in the seasonal' });
    const input = (id, value) => el('input', { id, class: 'md-input', value, maxlength: '5', placeholder: 'MM-DD', 'aria-label': id === 'sw-entry' ? 'Entry day' : 'Exit day',
      onchange: () => this.setWindow() });
    this.entryIn = input('sw-entry', this.window.entry);
    this.exitIn = input('sw-exit', this.window.exit);
    this.formNote = el('span', { class: 'muted small' });
    this.summary = el('table', { class: 'sw-summary', id: 'seasonal-window-summary' });
    this.table = el('table', { class: 'sw-years', id: 'seasonal-window-table' });
    this.strongest = el('ol', { class: 'sw-strongest', id: 'seasonal-strongest' });
    this.node = el('section', { class: 'panel seasonal-analysis', id: 'seasonal-analysis' },
      el('header', { class: 'panel-head' }, el('h3', { text: 'Seasonal years and windows' }),
        el('span', { class: 'panel-note', text: 'click a year to leave it out · moves on roll-adjusted closes' })),
      el('div', { class: 'sa-body' },
        el('div', { class: 'sa-years' }, el('span', { class: 'muted small', text: 'Years ' }), this.chips,
          el('button', { class: 'btn tiny', text: 'all years', title: 'Take every year back', onclick: () => { this.exclude.clear(); this.saveExclude(); this.update(); } })),
        el('div', { class: 'sw-form' }, el('label', {}, 'Entry ', this.entryIn), el('label', {}, 'Exit ', this.exitIn),
          el('button', { class: 'btn tiny', id: 'sw-csv', text: 'CSV', title: 'Save the window table as CSV', onclick: () => this.saveTable() }), this.formNote,
          el('span', { class: 'muted small', text: 'or click the chart (shift+click: exit)' })),
        el('div', { class: 'sw-grid' },
          el('div', {}, this.summary, el('div', { class: 'sw-scroll', tabindex: '0', role: 'region', 'aria-label': 'Seasonal window by year' }, this.table)),
          el('div', {}, el('h4', { text: 'Strongest windows' }), this.strongest))));
    this.host.append(this.node);
    this.update();
  }

  fillMonths() {
    const letters = [...this.months].sort((a, b) => MONTH_LETTERS.indexOf(a) - MONTH_LETTERS.indexOf(b));
    fill(this.monthSelect, el('option', { value: '', text: 'continuous' }),
      ...letters.map((m) => el('option', { value: m, text: `${MONTH_NAMES[MONTH_LETTERS.indexOf(m)]} (${m})` })));
    this.monthSelect.value = this.delivery;
  }

  setDelivery(letter) {
    this.delivery = MONTH_LETTERS.includes(letter) && letter.length === 1 ? letter : '';
    localStorage.setItem(`orvanta.seasonalDelivery.${this.key}`, JSON.stringify(this.delivery));
    if (this.delivery) this.loadDelivery(this.delivery); else this.update();
  }

  // One delivery month's contracts, read once per view; the chart shows "loading" meanwhile and
  // redraws when the answer for the month still selected arrives.
  loadDelivery(letter) {
    if (!this.deliveryData.has(letter)) {
      this.deliveryData.set(letter, { state: 'loading', years: [] });
      api(`delivery-seasonal?market=${encodeURIComponent(this.key)}&month=${letter}`).then(
        (answer) => this.deliveryData.set(letter, { state: 'done', years: contractYears(answer) }),
        (e) => this.deliveryData.set(letter, { state: 'error', years: [], error: (e && e.status) ? (e.message || `HTTP ${e.status}`) : 'needs the launcher' }))
        .then(() => { if (this.delivery === letter) this.update(); });
    }
    this.update();
  }

  // The year chips of the mode shown: calendar years of the continuous history, or the
  // delivery month's contract years (each left out on its own, per month).
  fillChips() {
    if (!this.chips) return;
    const d = this.delivery ? this.deliveryData.get(this.delivery) : null;
    const ex = this.chartExclude();
    if (d) {
      fill(this.chips, ...d.years.map((c) => el('button', { class: `chip tiny${c.usable ? '' : ' thin'}${ex.has(c.year) ? ' off' : ''}`, 'data-year': String(c.year),
        title: c.usable ? `${c.contract} (${c.from} to ${c.to}): click to leave out or take back` : `${c.contract}: not in the averages (${c.complete ? 'too few sessions, a late start or a hole' : 'still trading'})`,
        text: String(c.year), onclick: () => this.toggleYear(c.year) })));
    } else {
      fill(this.chips, ...[...this.byYear.keys()].map((y) => {
        const thin = !usableYear(this.byYear.get(y)) || y > this.lastFull;
        return el('button', { class: `chip tiny${thin ? ' thin' : ''}${ex.has(y) ? ' off' : ''}`, 'data-year': String(y),
          title: thin ? `${y}: not in the averages (${y > this.lastFull ? 'year not complete' : 'too few sessions, a late start or a hole'}); still in the window table` : `${y}: click to leave out or take back`,
          text: String(y), onclick: () => this.toggleYear(y) });
      }));
    }
    this.chips.dataset.excluded = [...ex].sort().join(',');
  }

  chartExclude() {
    if (!this.delivery) return this.exclude;
    if (!this.deliveryExclude.has(this.delivery)) this.deliveryExclude.set(this.delivery, new Set());
    return this.deliveryExclude.get(this.delivery);
  }

  saveExclude() { localStorage.setItem(`orvanta.seasonalExclude.${this.key}`, JSON.stringify([...this.exclude].sort())); }
  toggleYear(y) {
    const ex = this.chartExclude();
    if (ex.has(y)) ex.delete(y); else ex.add(y);
    if (!this.delivery) this.saveExclude();
    this.update();
  }
  setWindow(entry = this.entryIn.value.trim(), exit = this.exitIn.value.trim()) {
    if (!validMd(entry) || !validMd(exit)) { this.formNote.textContent = 'Days are written MM-DD, for example 03-15.'; this.formNote.classList.add('warn-text'); return; }
    this.window = { entry, exit };
    this.entryIn.value = entry; this.exitIn.value = exit;
    localStorage.setItem(`orvanta.seasonalWindow.${this.key}`, JSON.stringify(this.window));
    this.drawTable();
    this.paintWindow();
  }

  // The entry-to-exit window shaded behind the curves.
  paintWindow() {
    if (!this.windowBand) return;
    const a = dayOfYear(`2021-${this.window.entry}`), b = dayOfYear(`2021-${this.window.exit}`);
    const len = ((b - a) % 365 + 365) % 365 || 365;
    const inside = (d) => ((d - a) % 365 + 365) % 365 <= len;
    this.windowBand.setData(Array.from({ length: 365 }, (_, d) => (inside(d) ? { time: doyTime(d), value: 1, color: 'rgba(240,163,58,0.13)' } : { time: doyTime(d) })));
  }

  update() {
    this.drawChart();
    if (!this.node) return;
    this.fillChips();
    this.drawTable();
    this.scheduleScan();
  }

  drawChart() {
    this.panel.node.dataset.delivery = this.delivery;
    if (this.delivery) { this.drawDelivery(); return; }
    delete this.panel.node.dataset.contractYears;
    const panel = this.panel;
    const chart = panel.make(seasonalTimeOptions());
    this.windowBand = null;
    panel.timeHeader = 'day';
    panel.timeLabel = (k) => k.slice(5);
    const opts = { levels: this.levels, exclude: this.exclude, detrend: this.detrend };
    const curves = this.levels.length ? seasonalCurves(null, opts) : [];
    panel.node.dataset.band = this.band ? 'on' : 'off';
    panel.node.dataset.detrend = this.detrend ? 'on' : 'off';
    panel.node.dataset.excluded = [...this.exclude].sort().join(',');
    panel.setPoints(curves.length ? 365 : 0, this.exclude.size ? 'No year left: take a year back.' : 'Not enough history for a seasonal average.');
    if (!curves.length) { fill(panel.legend); return; }
    panel.node.dataset.allYears = String(curves[curves.length - 1].years);
    const legend = [];
    // Click on the chart: entry day; shift+click: exit day.
    chart.subscribeClick((p) => {
      if (!this.node || !p || !p.time || typeof p.time !== 'object') return;
      const md = `${String(p.time.month).padStart(2, '0')}-${String(p.time.day).padStart(2, '0')}`;
      if (p.sourceEvent && p.sourceEvent.shiftKey) this.setWindow(this.window.entry, md); else this.setWindow(md, this.window.exit);
    });
    const line = { priceLineVisible: false, lastValueVisible: false, priceFormat: { type: 'price', precision: 1, minMove: 0.1 } };
    if (this.band) {
      const paths = [];
      for (const [y, rows] of this.byYear) {
        if (y < this.lastFull - BAND_YEARS + 1 || y > this.lastFull || this.exclude.has(y) || !usableYear(rows)) continue;
        paths.push(yearPath(rows, { detrend: this.detrend }));
      }
      const band = spreadBand(paths);
      panel.node.dataset.bandYears = String(paths.length);
      drawBand(chart, panel, line, band, doyTime);
      legend.push(el('span', { class: 'muted', title: 'min–max (light) and 25–75 % (darker) of the years', text: `band ${paths.length}y · ` }));
    }
    this.windowBand = this.node ? bandSeries(chart) : null;
    this.paintWindow();
    const today = dayOfYear(todayIso());
    curves.forEach((c, i) => {
      const color = SEASON_COLORS[i % SEASON_COLORS.length];
      const s = chart.addLineSeries({ ...line, color, lineWidth: i === 0 ? 2 : 1, crosshairMarkerRadius: 3 });
      s.setData(c.curve.map((v, d) => ({ time: doyTime(d), value: v })));
      const label = c.label === `${c.years}y` ? c.label : `${c.label} (${c.years}y)`;
      panel.name(s, `avg ${c.label}`);
      if (i === 0 && today !== null) s.setMarkers([{ time: doyTime(today), position: 'aboveBar', color: COLORS.amber, shape: 'arrowDown', text: 'today' }]);
      const item = el('button', { class: 'lg-item', 'data-curve': c.label, title: c.same ? `same years as ${c.same}` : `${c.years} years up to ${c.lastFull}`,
        onclick: () => { const vis = !item.classList.toggle('off'); s.applyOptions({ visible: vis }); } },
        el('i', { style: `background:${color}` }), label);
      legend.push(item);
    });
    // The year of the last bar, up to that bar, drawn over the averages.
    const cy = +this.levels[this.levels.length - 1].date.slice(0, 4);
    const path = yearPath(this.byYear.get(cy), { partial: true, detrend: this.detrend });
    const pts = path.map((v, d) => (v === null ? null : { time: doyTime(d), value: v })).filter(Boolean);
    if (pts.length > 1) {
      const s = chart.addLineSeries({ ...line, color: COLORS.violet, lineWidth: 2, crosshairMarkerRadius: 3 });
      s.setData(pts);
      panel.name(s, String(cy));
      const item = el('button', { class: 'lg-item', 'data-curve': 'current', title: `${cy} up to its last session, indexed to 100 at its first`,
        onclick: () => { const vis = !item.classList.toggle('off'); s.applyOptions({ visible: vis }); } },
        el('i', { style: `background:${COLORS.violet}` }), String(cy));
      legend.push(item);
    }
    chart.timeScale().fitContent();
    fill(panel.legend, ...legend,
      this.detrend ? el('span', { class: 'muted', text: ' · detrended' }) : null,
      this.exclude.size ? el('span', { class: 'muted', text: ` · without ${[...this.exclude].sort().join(', ')}` }) : null,
      this.rolls ? el('span', { class: 'muted', title: 'Roll sessions move by their own session, not by the jump between contracts', text: ` · ${this.rolls} roll bars adjusted` }) : null);
  }

  // The chart from one delivery month's contracts: the averages of the usable contract years
  // (and their band), every contract year's own path from its first to its last session, on an
  // axis that runs through the contract year (April to March for March contracts).
  drawDelivery() {
    const panel = this.panel, letter = this.delivery;
    const d = this.deliveryData.get(letter) || { state: 'loading', years: [] };
    const month = MONTH_NAMES[MONTH_LETTERS.indexOf(letter)];
    const chart = panel.make(seasonalTimeOptions());
    this.windowBand = null;
    panel.timeHeader = 'day';
    panel.timeLabel = (k) => k.slice(5);
    const ex = this.chartExclude();
    panel.node.dataset.deliveryState = d.state;
    panel.node.dataset.band = this.band ? 'on' : 'off';
    panel.node.dataset.detrend = this.detrend ? 'on' : 'off';
    panel.node.dataset.excluded = [...ex].sort().join(',');
    const drawn = d.years.filter((c) => c.rows.length > 1);
    panel.node.dataset.contractYears = drawn.map((c) => c.year).join(',');
    const curves = deliveryCurves(d.years, { exclude: ex, detrend: this.detrend });
    panel.node.dataset.allYears = String(curves.length ? curves[curves.length - 1].years : 0);
    const empty = d.state === 'loading' ? `Reading the ${month} contracts…`
      : d.state === 'error' ? `The ${month} contracts cannot be read here (${d.error}).`
      : `No ${month} contract bars in the archive yet: a refresh stores the contracts it reads.`;
    panel.setPoints(drawn.length ? 365 : 0, empty);
    if (!drawn.length) { fill(panel.legend); return; }
    // Day k of the contract year as a chart time: the axis runs from the start day in 2021 into
    // 2022 where the contract year crosses the calendar year end.
    const start = drawn[drawn.length - 1].start;
    const t = (k) => { const d = new Date(Date.UTC(2021, 0, 1 + start + k)); return { year: d.getUTCFullYear(), month: d.getUTCMonth() + 1, day: d.getUTCDate() }; };
    const line = { priceLineVisible: false, lastValueVisible: false, priceFormat: { type: 'price', precision: 1, minMove: 0.1 } };
    const legend = [];
    const toggleItem = (s, label, color, title, curve) => {
      const item = el('button', { class: 'lg-item', 'data-curve': curve, title, onclick: () => { const vis = !item.classList.toggle('off'); s.applyOptions({ visible: vis }); } },
        el('i', { style: `background:${color}` }), label);
      legend.push(item);
    };
    if (this.band) {
      const paths = d.years.filter((c) => c.usable && !ex.has(c.year)).map((c) => yearPath(c.rows, { detrend: this.detrend, start: c.start }));
      panel.node.dataset.bandYears = String(paths.length);
      const band = spreadBand(paths);
      if (band) {
        drawBand(chart, panel, line, band, t);
        legend.push(el('span', { class: 'muted', title: 'min–max (light) and 25–75 % (darker) of the contract years', text: `band ${paths.length}y · ` }));
      }
    }
    curves.forEach((c, i) => {
      const color = SEASON_COLORS[i % SEASON_COLORS.length];
      const s = chart.addLineSeries({ ...line, color, lineWidth: 2, crosshairMarkerRadius: 3 });
      s.setData(c.curve.map((v, k) => ({ time: t(k), value: v })));
      panel.name(s, `avg ${c.label}`);
      toggleItem(s, c.label === `${c.years}y` ? c.label : `${c.label} (${c.years}y)`, color, c.same ? `same years as ${c.same}` : `${c.years} ${month} contract years up to ${c.lastFull}`, c.label);
    });
    // Each contract year's own path, thin; the one still trading in violet over the rest. One
    // legend item shows or hides them all (the chips below name the years).
    const own = [];
    drawn.forEach((c) => {
      if (ex.has(c.year)) return;
      const path = yearPath(c.rows, { partial: true, detrend: this.detrend, start: c.start });
      const first = (dayOfYear(c.rows[0].date) - c.start + 365) % 365;
      const pts = path.map((v, k) => (v === null || k < first ? null : { time: t(k), value: v })).filter(Boolean);
      if (pts.length < 2) return;
      const color = c.complete ? over(COLORS.text, 0.55) : COLORS.violet;
      const s = chart.addLineSeries({ ...line, color, lineWidth: c.complete ? 1 : 2, crosshairMarkerRadius: 2 });
      s.setData(pts);
      panel.name(s, c.contract || String(c.year));
      own.push(s);
    });
    if (own.length) {
      const item = el('button', { class: 'lg-item', 'data-curve': 'contracts', 'data-count': String(own.length), title: 'Each contract year, indexed to 100 at its first session; the one still trading in violet',
        onclick: () => { const vis = !item.classList.toggle('off'); for (const s of own) s.applyOptions({ visible: vis }); } },
        el('i', { style: `background:${COLORS.violet}` }), `${own.length} contracts`);
      legend.push(item);
    }
    chart.timeScale().fitContent();
    fill(panel.legend, ...legend,
      curves.length ? null : el('span', { class: 'muted', text: ' · no complete contract year for an average yet' }),
      this.detrend ? el('span', { class: 'muted', text: ' · detrended' }) : null,
      ex.size ? el('span', { class: 'muted', text: ` · without ${[...ex].sort().join(', ')}` }) : null,
      el('span', { class: 'muted', title: 'The window table below stays on the continuous closes', text: ` · ${month} contracts` }));
  }

  drawTable() {
    const w = this.result = windowMoves(this.index, this.window.entry, this.window.exit, { exclude: this.exclude });
    const days = ((dayOfYear(`2021-${w.exitMd}`) - dayOfYear(`2021-${w.entryMd}`)) % 365 + 365) % 365 || 365;
    this.formNote.classList.remove('warn-text');
    this.formNote.textContent = `${mdLabel(w.entryMd)} → ${mdLabel(w.exitMd)} · ${days} days${w.crosses ? ' · across the year end' : ''}`;
    const cell = (v, cls = '') => el('td', { class: `num ${cls}`, text: v });
    const side = (name, s) => el('tr', { 'data-side': name }, el('th', { text: name }),
      cell(s.n ? `${s.up} of ${s.n}` : '—'), cell(s.n ? `${Math.round(s.share * 100)}%` : '—'),
      cell(fmtMove(s.avg), signClass(s.avg)), cell(fmtMove(s.median), signClass(s.median)), cell(fmtMove(s.best), signClass(s.best)), cell(fmtMove(s.worst), signClass(s.worst)));
    fill(this.summary, el('thead', {}, el('tr', {}, ['', 'Years that paid', 'Share', 'Average', 'Median', 'Best', 'Worst'].map((h) => el('th', { class: h ? 'num' : '', text: h })))),
      el('tbody', {}, side('Long', w.long), side('Short', w.short)));
    fill(this.table, el('thead', {}, el('tr', {}, ['Year', 'Entry', 'Exit', 'Move', ''].map((h, i) => el('th', { class: i === 3 ? 'num' : '', text: h })))),
      el('tbody', {}, [...w.years].reverse().map((r) => el('tr', { class: `st-${r.status}`, 'data-year': String(r.year), 'data-status': r.status },
        el('td', { text: r.label }), el('td', { text: r.entryDate || '—' }), el('td', { text: r.exitDate || '—' }),
        cell(fmtMove(r.move), r.status === 'ok' ? signClass(r.move) : 'muted'), el('td', { class: 'muted small', text: STATUS_TEXT[r.status] })))));
    this.table.dataset.counted = String(w.long.n);
  }

  saveTable() {
    const w = this.result;
    if (!w) return;
    const rows = w.years.map((r) => [r.label, r.entryDay, r.entryDate, r.exitDay, r.exitDate, r.move === null ? null : +r.move.toFixed(4), r.status]);
    for (const [name, s] of [['long', w.long], ['short', w.short]]) {
      rows.push([`${name}: up ${s.up} of ${s.n}`, null, null, null, null, s.avg === null ? null : +s.avg.toFixed(4), `average; median ${s.median === null ? '' : s.median.toFixed(4)}`]);
    }
    saveCsv(fileName(this.key, `seasonal-window-${w.entryMd}-to-${w.exitMd}`, 'csv'),
      ['year', 'entry_day', 'entry_session', 'exit_day', 'exit_session', 'move_pct', 'status'], rows);
  }

  // The scan reads every entry day and length: done after the view is drawn, and again after
  // each change of the years left out (the last request wins).
  scheduleScan() {
    const token = ++this.scan;
    this.strongest.dataset.state = 'busy';
    fill(this.strongest, el('li', { class: 'muted', text: 'scanning…' }));
    setTimeout(() => {
      if (token !== this.scan || !this.node.isConnected) return;
      const picks = strongestWindows(this.levels, { exclude: this.exclude });
      fill(this.strongest, picks.length ? picks.map((p) => el('li', {},
        el('button', { class: 'link', 'data-entry': p.entryMd, 'data-exit': p.exitMd, onclick: () => this.setWindow(p.entryMd, p.exitMd),
          text: `${mdLabel(p.entryMd)} → ${mdLabel(p.exitMd)}` }),
        el('span', { class: `sig ${p.direction === 'long' ? 'bullish' : 'bearish'}`, text: ` ${p.direction}` }),
        el('span', { class: 'muted', text: ` · ${p.days} d · ${p.up} of ${p.n} years · avg ${fmtMove(p.avg)} · median ${fmtMove(p.median)}` })))
        : el('li', { class: 'muted', text: 'Too few years for a window scan (5 needed).' }));
      this.strongest.dataset.state = 'done';
    }, 30);
  }
}
