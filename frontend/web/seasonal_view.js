// The seasonal part of the market view: the average-year chart with the current year over it, the
// band of the years' spread (min–max and 25–75 %), a detrended mode, chips to leave years out
// (each change recomputes everything at once and is kept per market), and the seasonal window
// table with the strongest windows of the history. The arithmetic is in seasonal_math.js.
import { el, fill, fmtPct, signClass, dayOfYear, todayIso, doyLabel } from './core.js';
import { COLORS, SEASON_COLORS, doyTime, seasonalTimeOptions, bandSeries } from './charts.js';
import { levelRows, latestFullYear, seasonalCurves, rollAdjustedCount, WINDOWS } from './seasonal.js';
import { rowsByYear, usableYear, yearPath, spreadBand, windowMoves, strongestWindows, sessionIndex, mdOfDoy, validMd } from './seasonal_math.js';
import { saveCsv, fileName } from './export.js';

const STATUS_TEXT = { ok: '', excluded: 'left out', 'no-entry': 'no session near the entry day', 'no-exit': 'no session near the exit day',
  open: 'open: exit day ahead' };
const BAND_YEARS = WINDOWS[WINDOWS.length - 1].years;

// An opaque colour: `hex` laid over the chart background with opacity `a`. The band is drawn as
// stacked filled areas, which only works with opaque fills.
function over(hex, a) {
  const c = (h, i) => parseInt(h.slice(1 + 2 * i, 3 + 2 * i), 16);
  return `rgb(${[0, 1, 2].map((i) => Math.round(c(COLORS.bg, i) + (c(hex, i) - c(COLORS.bg, i)) * a)).join(',')})`;
}
const mdLabel = (md) => doyLabel(dayOfYear(`2021-${md}`));
const fmtMove = (v) => fmtPct(v, 2);

function stored(name, fallback) { try { return JSON.parse(localStorage.getItem(name)) ?? fallback; } catch { return fallback; } }

export class SeasonalView {
  constructor(panel, host, key, history) {
    this.panel = panel; this.host = host; this.key = key;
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
    this.panel.tools.prepend(toggle('band', 'Band', 'Spread of the years: min–max and 25–75 %'),
      toggle('detrend', 'Detrend', "Each year's linear trend removed"));
    if (!this.levels.length) { this.drawChart(); return; }
    this.chips = el('div', { class: 'year-chips', role: 'group', 'aria-label': 'Years in the seasonal' });
    for (const y of this.byYear.keys()) {
      const thin = !usableYear(this.byYear.get(y)) || y > this.lastFull;
      this.chips.append(el('button', { class: `chip tiny${thin ? ' thin' : ''}`, 'data-year': String(y),
        title: thin ? `${y}: not in the averages (${y > this.lastFull ? 'year not complete' : 'too few sessions, a late start or a hole'}); still in the window table` : `${y}: click to leave out or take back`,
        text: String(y), onclick: () => this.toggleYear(y) }));
    }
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
          el('div', {}, this.summary, el('div', { class: 'sw-scroll' }, this.table)),
          el('div', {}, el('h4', { text: 'Strongest windows' }), this.strongest))));
    this.host.append(this.node);
    this.update();
  }

  saveExclude() { localStorage.setItem(`orvanta.seasonalExclude.${this.key}`, JSON.stringify([...this.exclude].sort())); }
  toggleYear(y) {
    if (this.exclude.has(y)) this.exclude.delete(y); else this.exclude.add(y);
    this.saveExclude();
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
    for (const b of this.chips.children) b.classList.toggle('off', this.exclude.has(+b.dataset.year));
    this.chips.dataset.excluded = [...this.exclude].sort().join(',');
    this.drawTable();
    this.scheduleScan();
  }

  drawChart() {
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
      const area = (values, color, name) => {
        const s = chart.addAreaSeries({ ...line, lineColor: color, lineWidth: 1, topColor: color, bottomColor: color, crosshairMarkerVisible: false });
        s.setData(values.map((v, d) => ({ time: doyTime(d), value: v })));
        panel.name(s, name);
      };
      // Stacked from the top: max..75 % light, 75..25 % stronger, 25 %..min light, below min the background.
      area(band.max, over(COLORS.accent, 0.14), 'band max');
      area(band.q75, over(COLORS.accent, 0.3), 'band 75%');
      area(band.q25, over(COLORS.accent, 0.14), 'band 25%');
      area(band.min, COLORS.bg, 'band min');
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

  drawTable() {
    const w = this.result = windowMoves(this.index, this.window.entry, this.window.exit, { exclude: this.exclude });
    const days = ((dayOfYear(`2021-${w.exitMd}`) - dayOfYear(`2021-${w.entryMd}`)) % 365 + 365) % 365 || 365;
    this.formNote.classList.remove('warn-text');
    this.formNote.textContent = `${mdLabel(w.entryMd)} → ${mdLabel(w.exitMd)} · ${days} days${w.crosses ? ' · across the year end' : ''}`;
    const cell = (v, cls = '') => el('td', { class: `num ${cls}`, text: v });
    const side = (name, s) => el('tr', { 'data-side': name }, el('th', { text: name }),
      cell(s.n ? `${s.up} of ${s.n}` : '—'), cell(s.n ? `${Math.round(s.share * 100)}%` : '—'),
      cell(fmtMove(s.avg), signClass(s.avg)), cell(fmtMove(s.median), signClass(s.median)), cell(fmtMove(s.best), signClass(s.best)), cell(fmtMove(s.worst), signClass(s.worst)));
    fill(this.summary, el('thead', {}, el('tr', {}, ['', 'Up years', 'Share', 'Average', 'Median', 'Best', 'Worst'].map((h) => el('th', { class: h ? 'num' : '', text: h })))),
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
