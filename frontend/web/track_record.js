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

// The share in words: "62% of 13" or "too few cases".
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

// The Screener's "history" cell: the share for the row's score of today.
export function historyCell(doc, row) {
  const st = statsOf(doc, row.key, 'score', isNum(row.score) ? row.score : 0);
  const text = doc ? shareWords(st) : '—';
  const tip = !doc ? 'no track record' : !st.episodes ? `score ${scoreText(row.score)} has not occurred before`
    : `score ${scoreText(row.score)}: ${st.episodes} earlier episode${st.episodes === 1 ? '' : 's'} over ${st.days} day${st.days === 1 ? '' : 's'}`
      + (isNum(st.share) ? `; went its way after 20 sessions in ${st.paid} of ${st.judged} (90% interval ${intervalWords(st)})` : '')
      + (isNum(st.median_move) ? `; median 20-session move ${signed(st.median_move)}%` : '');
  return el('td', { class: `num col-history${isNum(st.share) ? '' : ' muted'}`, title: tip, text });
}

export function historySortValue(doc, row) {
  const st = statsOf(doc, row.key, 'score', isNum(row.score) ? row.score : 0);
  return isNum(st.share) ? st.share : -1;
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
export class TrackRecordStrip {
  constructor(host, key) {
    this.key = key;
    this.canvas = el('canvas', { class: 'tr-canvas', height: '14' });
    this.tip = el('div', { class: 'tr-tip muted', 'aria-live': 'polite', text: 'Past score: hover for what followed' });
    this.node = el('section', { class: 'tr-strip', id: 'track-strip', tabindex: '0', role: 'img', 'aria-label': 'Past score strip',
      dataset: { days: '0' } }, this.canvas, this.tip);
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

  draw() {
    const c = this.canvas, n = arr(this.days).length;
    const w = c.width = Math.max(100, Math.round(c.clientWidth || this.node.clientWidth || 600));
    const g = c.getContext('2d');
    g.clearRect(0, 0, w, c.height);
    for (let i = 0; i < n; i++) {
      const x0 = Math.floor((i * w) / n), x1 = Math.max(x0 + 1, Math.floor(((i + 1) * w) / n));
      g.fillStyle = SCORE_COLORS[String(this.days[i][1])] || SCORE_COLORS[0];
      g.fillRect(x0, 0, x1 - x0, c.height);
    }
    if (this.sel >= 0 && n) {
      g.fillStyle = '#d6dbe4';
      g.fillRect(Math.floor((this.sel * w) / n), 0, 1, c.height);
    }
  }

  hover(e) {
    const n = arr(this.days).length;
    if (!n) return;
    const r = this.canvas.getBoundingClientRect();
    this.pick(Math.max(0, Math.min(n - 1, Math.floor(((e.clientX - r.left) / Math.max(1, r.width)) * n))));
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
  const s = isNum(today.score) ? today.score : 0;
  const st = statsOf(doc, key, 'score', s);
  const signals = Object.entries(SIGNAL_NAMES).map(([k, name]) => `${name.toLowerCase()} ${today[k] || 'n/a'}`).join(' · ');
  const lines = [el('p', { class: 'tr-today' }, 'Today: score ', el('b', { class: `score s${s}`, text: scoreText(s) }), ` (${signals})`)];
  if (!st.episodes) {
    lines.push(el('p', { class: 'tr-line', text: `Score ${scoreText(s)} has not occurred before in the stored history.` }));
  } else {
    lines.push(el('p', { class: 'tr-line', text: `Seen ${st.episodes} time${st.episodes === 1 ? '' : 's'} before (${st.days} day${st.days === 1 ? '' : 's'}).` }));
    if (isNum(st.share)) {
      lines.push(el('p', { class: 'tr-line tr-share' }, 'Went its way after 20 sessions: ', el('b', { text: pct(st.share) }),
        ` of ${st.judged} (90% interval ${intervalWords(st)}).`));
    } else if (st.note) {
      lines.push(el('p', { class: 'tr-line tr-share muted', text: `Share after 20 sessions: ${st.note} (fewer than ${obj(doc).min_episodes || 8} episodes).` }));
    }
    if (isNum(st.median_move)) lines.push(el('p', { class: 'tr-line', text: `Median 20-session move: ${signed(st.median_move)}% (mean ${signed(st.mean_move)}%).` }));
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
    `3/3 ${p.direction} from ${fmtDate(p.start)}${p.end ? ` to ${fmtDate(p.end)}` : ' (open)'}: `,
    el('span', { class: isNum(p.move_pct) ? (p.went_its_way ? 'up' : 'down') : 'muted', text: isNum(p.move_pct) ? `${signed(p.move_pct)}%` : 'n/a' })));
  // (DOM append writes null as text: only the parts that exist.)
  card.append(...[...lines, table,
    periods.length ? el('ul', { class: 'tr-periods' }, periods) : null,
    el('p', { class: 'tr-note muted', text: 'Each past signal uses only what was known on its day: seasonal curves from earlier years, '
      + 'COT reports from their release, spreads up to that day. Consecutive days with the same signal count as one episode.' })].filter(Boolean));
  return card;
}

// The strip under the price chart and the card in the side column of a market view.
export function mountTrackRecord({ key, after, side, version }) {
  const strip = new TrackRecordStrip(el('div'), key);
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
