// Export of what the dashboard shows: every chart panel as a PNG (the chart library's screenshot
// under a title line) and its visible data as CSV, and any table as CSV. File names say market,
// chart and date: gold_seasonal_2026-12-15.csv. The CSV text helpers are DOM-free.
import { el, todayIso } from './core.js';

// RFC 4180 text: fields with a comma, quote or line break are quoted, quotes doubled; numbers
// written in full; null and undefined as empty fields.
export function csvField(v) {
  if (v === null || v === undefined || (typeof v === 'number' && !Number.isFinite(v))) return '';
  const s = String(v);
  return /[",\r\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}
export function csvText(header, rows) {
  return [header, ...rows].map((r) => r.map(csvField).join(',')).join('\r\n') + '\r\n';
}

export function fileName(market, chart, ext, date = todayIso()) {
  const part = (s) => String(s || '').toLowerCase().replace(/[^a-z0-9_]+/g, '-').replace(/^-|-$/g, '') || 'chart';
  return `${part(market)}_${part(chart)}_${date}.${ext}`;
}

// Chart names in file names, by panel id.
const CHART_NAMES = { 'chart-main': 'price', 'chart-oi': 'open-interest', 'chart-cot': 'cot-net', 'chart-spread': 'calendar-spread',
  'chart-seasonal': 'seasonal', 'chart-cot-groups': 'cot-groups', 'chart-cot-index': 'cot-index' };
export function chartName(panelId) { return CHART_NAMES[panelId] || String(panelId || 'chart').replace(/^chart-/, ''); }

export function saveFile(name, blob) {
  const url = URL.createObjectURL(blob);
  const a = el('a', { href: url, download: name, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}
export function saveCsv(name, header, rows) { saveFile(name, new Blob([csvText(header, rows)], { type: 'text/csv;charset=utf-8' })); }

// A chart time as sortable text: "YYYY-MM-DD" for dates and business days, the number otherwise.
function timeKey(t) {
  if (t && typeof t === 'object') return `${t.year}-${String(t.month).padStart(2, '0')}-${String(t.day).padStart(2, '0')}`;
  if (typeof t === 'number') return new Date(t * 1000).toISOString().slice(0, 10);
  return String(t);
}

// The visible data of a panel's chart: one row per time inside the visible range, one column per
// visible series (open, high, low, close for candles); background bands and shadings (series
// without a line) are left out. A bar still forming from a live quote (`panel.unsettled`: its
// time and the settled bar it grew from, or none) is written as it settled, or left out.
export function panelTable(panel) {
  const unsettled = panel.unsettled && panel.unsettled.time ? { key: timeKey(panel.unsettled.time), settled: panel.unsettled.settled || null } : null;
  const chart = panel.chart;
  if (!chart) return { header: [], rows: [] };
  const range = chart.timeScale().getVisibleRange();
  const from = range ? timeKey(range.from) : '', to = range ? timeKey(range.to) : '\uffff';
  const cols = [], byTime = new Map();
  let w = 0;
  panel.series.forEach((s, i) => {
    const opts = s.api.options();
    if (opts.visible === false || opts.lineVisible === false || s.scale === 'bands') return;
    const candle = s.kind === 'Candlestick' || s.kind === 'Bar';
    const name = s.name || (s.scale === 'vol' ? 'volume' : `${s.kind.toLowerCase()} ${i + 1}`);
    const fields = candle ? ['open', 'high', 'low', 'close'] : ['value'];
    cols.push(...(candle ? fields.map((f) => (s.name ? `${s.name} ${f}` : f)) : [name]));
    for (let d of s.api.data()) {
      if (!('value' in d) && !('close' in d)) continue;   // whitespace points
      const k = timeKey(d.time);
      if (k < from || k > to) continue;
      if (candle && unsettled && k === unsettled.key) {
        if (!unsettled.settled) continue;
        d = unsettled.settled;
      }
      if (!byTime.has(k)) byTime.set(k, []);
      fields.forEach((f, j) => { byTime.get(k)[w + j] = d[f]; });
    }
    w += fields.length;
  });
  const label = panel.timeLabel || ((k) => k);
  const rows = [...byTime.keys()].sort().filter((k) => byTime.get(k).some((v) => v !== undefined))
    .map((k) => [label(k), ...Array.from({ length: w }, (_, j) => byTime.get(k)[j])]);
  return { header: [panel.timeHeader || 'date', ...cols], rows };
}

// The legend as one line: its items (buttons, spans) apart by a blank.
function legendText(node) {
  return [...node.childNodes].map((c) => c.textContent.replace(/\s+/g, ' ').trim()).filter(Boolean).join(' ').slice(0, 200);
}

// The chart's screenshot under a line naming market, chart and date, and the legend's text.
export function panelPng(panel, title) {
  const shot = panel.chart.takeScreenshot();
  const strip = 40;
  const c = document.createElement('canvas');
  c.width = shot.width; c.height = shot.height + strip;
  const g = c.getContext('2d');
  g.fillStyle = '#0f131a'; g.fillRect(0, 0, c.width, c.height);
  g.drawImage(shot, 0, strip);
  g.fillStyle = '#d6dbe4'; g.font = '600 13px system-ui, sans-serif'; g.fillText(title, 10, 16);
  g.fillStyle = '#8b95a7'; g.font = '11px system-ui, sans-serif'; g.fillText(legendText(panel.legend), 10, 33);
  return new Promise((resolve) => c.toBlob(resolve, 'image/png'));
}

// PNG and CSV buttons for a chart panel. The market key is read from the closest [data-market].
export function exportButtons(panel) {
  const names = () => {
    const market = (panel.node.closest('[data-market]') || {}).dataset?.market || 'dashboard';
    return { market, chart: chartName(panel.node.id), title: panel.node.querySelector('.panel-head h3')?.textContent || '' };
  };
  const png = el('button', { class: 'btn tiny export-png', title: 'Save the chart as a PNG picture', text: 'PNG', onclick: async () => {
    if (!panel.chart) return;
    const n = names();
    saveFile(fileName(n.market, n.chart, 'png'), await panelPng(panel, `${n.market} · ${n.title} · ${todayIso()}`));
  } });
  const csv = el('button', { class: 'btn tiny export-csv', title: 'Save the visible data as CSV', text: 'CSV', onclick: () => {
    const n = names(), t = panel.csvTable ? panel.csvTable() : panelTable(panel);
    saveCsv(fileName(n.market, n.chart, 'csv'), t.header, t.rows);
  } });
  return el('span', { class: 'export-tools' }, png, csv);
}
