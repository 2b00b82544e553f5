// Signal track record: how each past screener signal worked out, from ff_data/track_record.json.
// Every past signal there was computed only from what was known on its day. This module draws
// the thin strip of past scores under a market's price chart (colour by score, the moves that
// followed on hover), the market's "Track record" card, and the Screener's "history" cell; the
// words and numbers are DOM-free helpers so node tests can read them.
import { el, arr, obj, isNum, loadSideFile, fmtDate } from './core.js';
import { saveCsv, saveFile, fileName } from './export.js';

export function loadTrackRecord(version) { return loadSideFile('track_record.json', version, null); }

export const HORIZONS = [5, 20, 60];
const SIGNAL_NAMES = { seasonal: 'Seasonal', cot_hedge: 'Hedgers', structure: 'Structure' };
// Score colours from the dashboard palette (down red … up teal); 0 is the panel line colour.
export const SCORE_COLORS = { '-3': '#ef5350', '-2': '#c2494a', '-1': '#7a3a3d', 0: '#2a3342', 1: '#1e6b65', 2: '#22897f', 3: '#26a69a' };

export const signed = (v, digits = 1) => (isNum(v) ? `${v > 0 ? '+' : ''}${v.toFixed(digits)}` : '—');
export const pct = (v) => (isNum(v) ? `${Math.round(v * 100)}%` : '—');
export const scoreText = (s) => (isNum(s) ? (s > 0 ? `+${s}` : String(s)) : '—');

// The market's part of the document, or an empty one.
export function marketRecord(doc, key) { return obj(obj(obj(doc).markets)[key]); }

// The statistics of one value of one signal ("score" and -3 … 3, "seasonal" and "bullish", …).
export function statsOf(doc, key, signal, value) {
  return obj(obj(obj(marketRecord(doc, key).stats)[signal])[String(value)]);
}

// The share in words: "62% of 13" or "too few cases". Only finished episodes count (today's
// own episode is not yet a case seen before), the threshold too.
export function shareWords(st) {
  st = obj(st);
  if (!st.episodes) return 'no cases yet';
  if (st.note) return st.note;
  if (!isNum(st.share)) return 'no direction';
  return `${pct(st.share)} of ${st.judged}`;
}

export function intervalWords(st) {
  st = obj(st);
  return isNum(st.low) && isNum(st.high) ? `${pct(st.low)}–${pct(st.high)}` : '';
}

const MISSING_NAMES = { seasonal: 'seasonal', cot_hedge: 'hedger', structure: 'structure' };

// Today as the record has it: its own score, formed only with all three signals. `score` is
// null when one is missing, `why` then names the missing ones ("no structure signal").
export function todayOf(doc, key) {
  const t = obj(marketRecord(doc, key).today);
  const missing = arr(t.missing).map((k) => MISSING_NAMES[k] || k);
  const why = missing.length ? `no ${missing.join(' or ')} signal` : 'no signals';
  return { ...t, score: isNum(t.score) ? t.score : null, why };
}

// The statistics of today's score, or null when today has no score.
export function todayStats(doc, key) {
  const t = todayOf(doc, key);
  return t.score === null ? null : statsOf(doc, key, 'score', t.score);
}

// The Screener's "history" cell: the share for the market's score of today, as the track record
// forms it (the same point-in-time signals as its history).
export function historyCell(doc, row) {
  const t = todayOf(doc, row.key);
  const st = todayStats(doc, row.key);
  if (!doc || !Object.keys(marketRecord(doc, row.key)).length) {
    return el('td', { class: 'num col-history muted', title: 'no track record', text: '—' });
  }
  if (!st) {
    return el('td', { class: 'num col-history muted', title: `today's score cannot be formed: ${t.why}`, text: 'no score today' });
  }
  const text = shareWords(st);
  const tip = !st.episodes ? `score ${scoreText(t.score)} has not occurred before`
    : `score ${scoreText(t.score)}: ${st.episodes} earlier episode${st.episodes === 1 ? '' : 's'} over ${st.days} day${st.days === 1 ? '' : 's'}`
      + (isNum(st.share) ? `; went its way after 20 sessions in ${st.paid} of ${st.judged} (90% interval ${intervalWords(st)})` : '')
      + (isNum(st.median_move) ? `; median 20-session move ${signed(st.median_move)}%` : '');
  return el('td', { class: `num col-history${isNum(st.share) ? '' : ' muted'}`, title: tip, text });
}

export function historySortValue(doc, row) {
  const st = todayStats(doc, row.key);
  return st && isNum(st.share) ? st.share : -1;
}

// The text shown when hovering day i of the strip.
export function dayWords(day) {
  const [date, score, ...moves] = arr(day);
  const m = HORIZONS.map((h, i) => `${h}: ${isNum(moves[i]) ? `${signed(moves[i], 2)}%` : 'n/a'}`).join(' · ');
  return `${fmtDate(date)} · score ${scoreText(score)} · move over the next sessions ${m}`;
}

// CSV of the scored days.
export function daysTable(rec) {
  return { header: ['date', 'score', ...HORIZONS.map((h) => `move_${h}_pct`)], rows: arr(obj(rec).days).map((d) => arr(d).slice(0, 5)) };
}

// ---------- the strip under the price chart ----------
// A chart time as "YYYY-MM-DD" (the library hands back a business day object for a date string).
export function isoOfTime(t) {
  if (typeof t === 'string') return t.slice(0, 10);
  if (t && typeof t === 'object' && isNum(t.year)) return `${t.year}-${String(t.month).padStart(2, '0')}-${String(t.day).padStart(2, '0')}`;
  if (isNum(t)) return new Date(t * 1000).toISOString().slice(0, 10);
  return null;
}

// Index of the last of the ascending `days` ([date, …]) dated in [from, to) (to null: no end), or -1.
export function lastDayIn(days, from, to) {
  let lo = 0, hi = days.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (to === null || days[mid][0] < to) lo = mid + 1; else hi = mid; }
  const i = lo - 1;
  return i >= 0 && days[i][0] >= from ? i : -1;
}

// The past score on the price chart's time axis: one column under each candle, as wide as the
// candle's slot, the width of the plot (not under the price axis). A candle of a week or a month
// shows the last scored day inside it. Redrawn when the chart scrolls, zooms, resizes or is drawn
// again (a new timeframe clears the chart's handlers).
export class TrackRecordStrip {
  constructor(host, key, chartNode = null) {
    this.key = key;
    this.chartNode = chartNode;
    this.days = [];
    this.cols = [];
    this.canvas = el('canvas', { class: 'tr-canvas', height: '14' });
    this.tip = el('div', { class: 'tr-tip muted', 'aria-live': 'polite', text: 'Past score: hover for what followed' });
    this.node = el('section', { class: 'tr-strip', id: 'track-strip', tabindex: '0', role: 'img', 'aria-label': 'Past score strip',
      dataset: { days: '0', drawn: '0' } }, this.canvas, this.tip);
    host.append(this.node);
    this.sel = -1;
    this.canvas.addEventListener('mousemove', (e) => this.hover(e));
    this.node.addEventListener('keydown', (e) => {
      if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
      e.preventDefault();
      const n = this.days.length;
      if (!n) return;
      this.pick(Math.max(0, Math.min(n - 1, (this.sel < 0 ? n - 1 : this.sel) + (e.key === 'ArrowLeft' ? -1 : 1))));
    });
    this.queue = () => { if (!this.pending) { this.pending = true; requestAnimationFrame(() => { this.pending = false; this.draw(); }); } };
    if (chartNode && typeof MutationObserver !== 'undefined') {
      this.watch = new MutationObserver(() => { this.stale = true; this.queue(); });
      this.watch.observe(chartNode, { attributes: true, attributeFilter: ['data-points', 'data-last-bar', 'data-contract'] });
    }
    if (typeof ResizeObserver !== 'undefined') {
      this.resize = new ResizeObserver(this.queue);
      this.resize.observe(this.node);
    }
  }

  show(rec) {
    this.days = arr(obj(rec).days);
    this.node.dataset.days = String(this.days.length);
    this.node.setAttribute('aria-label', this.days.length
      ? `Past score from ${this.days[0][0]} to ${this.days[this.days.length - 1][0]}, ${this.days.length} days; arrow keys step through them`
      : 'No past score');
    if (!this.days.length) this.tip.textContent = 'No past score yet: it needs the seasonal, hedger and structure signals on the same day.';
    this.draw();
  }

  // The chart's time scale, subscribed to again after each drawing of the chart (a drawing
  // drops every handler of the chart).
  timeScale() {
    const chart = this.chartNode && this.chartNode.chartApi;
    if (!chart || !this.chartNode.isConnected) return null;
    const ts = chart.timeScale();
    if (this.stale || this.subscribed !== chart) {
      ts.unsubscribeVisibleLogicalRangeChange(this.queue);
      ts.subscribeVisibleLogicalRangeChange(this.queue);
      this.subscribed = chart;
      this.stale = false;
    }
    return ts;
  }

  // Columns [{x0, x1, day}] of the visible candles, `day` the index of its scored day or -1.
  columns(ts) {
    const r = ts.getVisibleLogicalRange();
    const w = ts.width();
    if (!r || !(w > 0)) return [];
    const slot = w / Math.max(1, r.to - r.from);
    const cols = [];
    const first = Math.floor(r.from), last = Math.ceil(r.to);
    let prev = null;
    for (let i = first; i <= last + 1; i++) {
      const x = ts.logicalToCoordinate(i);
      const t = x === null ? null : isoOfTime(ts.coordinateToTime(x));
      if (t && prev && t === prev.t) continue;  // past the last candle the time repeats
      if (prev) prev.to = t;
      if (t === null) { prev = null; continue; }
      prev = { t, x, to: null };
      cols.push(prev);
    }
    return cols.filter((c) => c.x + slot / 2 > 0 && c.x - slot / 2 < w).map((c) => ({
      x0: Math.max(0, Math.round(c.x - slot / 2)), x1: Math.min(w, Math.max(Math.round(c.x - slot / 2) + 1, Math.round(c.x + slot / 2))),
      day: lastDayIn(this.days, c.t, c.to) }));
  }

  draw() {
    const c = this.canvas, g = c.getContext('2d');
    const ts = this.timeScale();
    if (!ts) {
      // No chart to follow: the days side by side over the whole width.
      const n = this.days.length;
      const w = c.width = Math.max(100, Math.round(c.clientWidth || this.node.clientWidth || 600));
      this.cols = this.days.map((d, i) => ({ x0: Math.floor((i * w) / n), x1: Math.max(Math.floor((i * w) / n) + 1, Math.floor(((i + 1) * w) / n)), day: i }));
    } else {
      const w = Math.max(1, Math.round(ts.width()));
      // Under the plot: the canvas starts where the chart does and is as wide as its time scale.
      c.style.width = `${w}px`;
      c.style.marginLeft = '0px';
      const box = this.chartNode.querySelector('.chart-box');
      if (box) c.style.marginLeft = `${Math.round(box.getBoundingClientRect().left - c.getBoundingClientRect().left)}px`;
      c.width = w;
      this.cols = this.columns(ts);
    }
    g.clearRect(0, 0, c.width, c.height);
    let drawn = 0;
    for (const col of this.cols) {
      if (col.day < 0) continue;
      g.fillStyle = SCORE_COLORS[String(this.days[col.day][1])] || SCORE_COLORS[0];
      g.fillRect(col.x0, 0, col.x1 - col.x0, c.height);
      drawn++;
    }
    this.node.dataset.drawn = String(drawn);
    const at = this.cols.find((col) => col.day === this.sel);
    if (this.sel >= 0 && at) {
      g.fillStyle = '#d6dbe4';
      g.fillRect(Math.round((at.x0 + at.x1) / 2), 0, 1, c.height);
    }
  }

  // The scored column nearest the pointer.
  hover(e) {
    const r = this.canvas.getBoundingClientRect();
    const x = ((e.clientX - r.left) / Math.max(1, r.width)) * this.canvas.width;
    let best = null;
    for (const col of this.cols) {
      if (col.day < 0) continue;
      const d = Math.abs((col.x0 + col.x1) / 2 - x);
      if (!best || d < best.d) best = { d, day: col.day };
    }
    if (best) this.pick(best.day);
  }

  pick(i) {
    this.sel = i;
    this.tip.textContent = dayWords(this.days[i]);
    this.draw();
  }

  png(title) {
    const src = this.canvas, strip = 40, c = document.createElement('canvas');
    c.width = src.width; c.height = src.height + strip;
    const g = c.getContext('2d');
    g.fillStyle = '#0f131a'; g.fillRect(0, 0, c.width, c.height);
    g.drawImage(src, 0, strip);
    g.fillStyle = '#d6dbe4'; g.font = '600 13px system-ui, sans-serif'; g.fillText(title, 10, 16);
    g.fillStyle = '#8b95a7'; g.font = '11px system-ui, sans-serif'; g.fillText('score −3 (red) … +3 (teal)', 10, 33);
    return new Promise((resolve) => c.toBlob(resolve, 'image/png'));
  }
}

// ---------- the card ----------
function statRow(label, st) {
  st = obj(st);
  return el('tr', {},
    el('th', { scope: 'row', text: label }),
    el('td', { class: 'num', text: String(st.episodes ?? 0) }),
    el('td', { class: `num${isNum(st.share) ? '' : ' muted'}`, text: shareWords(st), title: intervalWords(st) ? `90% interval ${intervalWords(st)}` : '' }),
    el('td', { class: `num ${isNum(st.median_move) ? (st.median_move > 0 ? 'up' : st.median_move < 0 ? 'down' : '') : 'muted'}`,
      text: isNum(st.median_move) ? `${signed(st.median_move)}%` : '—' }));
}

export function trackRecordCard(doc, key, strip) {
  const rec = marketRecord(doc, key);
  const today = obj(rec.today);
  const card = el('section', { class: 'panel card', id: 'track-record-card', dataset: { market: key } });
  const tools = el('span', { class: 'export-tools' },
    el('button', { class: 'btn tiny export-png', title: 'Save the past-score strip as a PNG picture', text: 'PNG', onclick: async () => {
      if (!strip) return;
      saveFile(fileName(key, 'track-record', 'png'), await strip.png(`${key} · track record`));
    } }),
    el('button', { class: 'btn tiny export-csv', title: 'Save the scored days and their moves as CSV', text: 'CSV', onclick: () => {
      const t = daysTable(rec);
      saveCsv(fileName(key, 'track-record', 'csv'), t.header, t.rows);
    } }));
  card.append(el('header', { class: 'panel-head' }, el('h3', { text: 'Track record' }), el('span', { class: 'panel-tools' }, tools)));
  if (!doc || !rec.stats) {
    card.append(el('div', { class: 'empty-inline', text: 'No track record for this market yet.' }));
    return card;
  }
  const t = todayOf(doc, key);
  const signals = Object.entries(SIGNAL_NAMES).map(([k, name]) => `${name.toLowerCase()} ${today[k] || 'n/a'}`).join(' · ');
  const lines = [];
  if (t.score === null) {
    lines.push(el('p', { class: 'tr-today' }, 'Today: score ', el('b', { class: 'score', text: '—' }), ` (${signals})`));
    lines.push(el('p', { class: 'tr-line muted', text: `No score today: ${t.why}, so there is no history to compare it with.` }));
  } else {
    const s = t.score;
    const st = statsOf(doc, key, 'score', s);
    lines.push(el('p', { class: 'tr-today' }, 'Today: score ', el('b', { class: `score s${s}`, text: scoreText(s) }), ` (${signals})`));
    if (!st.episodes) {
      lines.push(el('p', { class: 'tr-line', text: `Score ${scoreText(s)} has not occurred before in the stored history.` }));
    } else {
      lines.push(el('p', { class: 'tr-line', text: `Seen ${st.episodes} time${st.episodes === 1 ? '' : 's'} before (${st.days} day${st.days === 1 ? '' : 's'}).` }));
      if (isNum(st.share)) {
        lines.push(el('p', { class: 'tr-line tr-share' }, 'Went its way after 20 sessions: ', el('b', { text: pct(st.share) }),
          ` of ${st.judged} (90% interval ${intervalWords(st)}).`));
      } else if (st.note) {
        lines.push(el('p', { class: 'tr-line tr-share muted',
          text: `Share after 20 sessions: ${st.note} (${st.judged} earlier episode${st.judged === 1 ? '' : 's'} with a 20-session outcome; it takes ${obj(doc).min_episodes || 8}).` }));
      }
      if (isNum(st.median_move)) lines.push(el('p', { class: 'tr-line', text: `Median 20-session move: ${signed(st.median_move)}% (mean ${signed(st.mean_move)}%).` }));
    }
  }
  const rows = [];
  for (const [k, name] of Object.entries(SIGNAL_NAMES)) {
    if (today[k]) rows.push(statRow(`${name} ${today[k]}`, statsOf(doc, key, k, today[k])));
  }
  const table = rows.length ? el('table', { class: 'tr-table' },
    el('thead', {}, el('tr', {}, el('th', { scope: 'col', text: 'Today’s signal' }), el('th', { scope: 'col', class: 'num', text: 'Episodes' }),
      el('th', { scope: 'col', class: 'num', text: 'Paid' }), el('th', { scope: 'col', class: 'num', text: 'Median' }))),
    el('tbody', {}, rows)) : null;
  const periods = arr(rec.three_three).slice(-3).reverse().map((p) => el('li', {},
    `Score ${p.direction === 'bullish' ? '+3' : '−3'} (3/3 ${p.direction}) from ${fmtDate(p.start)}${p.end ? ` to ${fmtDate(p.end)}` : ' (open)'}: `,
    el('span', { class: isNum(p.move_pct) ? (p.went_its_way ? 'up' : 'down') : 'muted', text: isNum(p.move_pct) ? `${signed(p.move_pct)}%` : 'n/a' })));
  // (DOM append writes null as text: only the parts that exist.)
  card.append(...[...lines, table,
    periods.length ? el('ul', { class: 'tr-periods' }, periods) : null,
    el('p', { class: 'tr-note muted', text: 'Each past signal uses only what was known on its day: seasonal curves from earlier years, '
      + 'COT reports from their release, spreads from the contracts\u2019 own bars of that day. Consecutive days with the same signal '
      + 'count as one episode (a gap of more than a week starts a new one); only finished episodes count as seen before, '
      + 'and the 3/3 periods are the days this score reached \u00b13.' })].filter(Boolean));
  return card;
}

// The strip under the price chart and the card in the side column of a market view.
export function mountTrackRecord({ key, after, side, version }) {
  const strip = new TrackRecordStrip(el('div'), key, after);
  after.after(strip.node);
  const slot = el('div', { class: 'tr-slot' });
  const board = side.querySelector('#board-card');
  if (board) board.after(slot); else side.append(slot);
  return loadTrackRecord(version).then((doc) => {
    strip.show(marketRecord(doc, key));
    slot.replaceWith(trackRecordCard(doc, key, strip));
    return strip;
  });
}
