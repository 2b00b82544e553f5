// Term structure from the archive's single-contract bars: the forward curve of the market
// (settled closes by expiry) today and as of earlier sessions, shaded contango above the front
// and backwardation below it, and a spread builder drawing the history of any two contracts'
// difference. Both read the launcher's API (/api/curve, /api/market-contracts,
// /api/contract-spread); without it, or before a refresh has archived any bars, they say so.
import { el, fill, arr, obj, isNum, isoDay, fmtInt, fmtDate, api, daysBetween, todayIso, priceFormatter } from './core.js';
import { ChartPanel, COLORS } from './charts.js';
import { missingContracts, curveTable, CONTRACT_MONTHS } from './curve_math.js';

// Comparison curves: label, days back from the latest session.
const AGO = [['1W', 7, '1 week ago'], ['1M', 30, '1 month ago'], ['3M', 91, '3 months ago'], ['1Y', 365, '1 year ago']];
const OVERLAY_COLORS = { '1W': '#d6dbe4', '1M': '#f0a33a', '3M': '#b07cff', '1Y': '#4c8dff', custom: '#8b95a7' };
const CONTANGO = { line: COLORS.down, fill: 'rgba(239,83,80,0.18)' };
const BACKWARDATION = { line: COLORS.up, fill: 'rgba(38,166,154,0.18)' };

function isoMinusDays(iso, days) {
  const t = Date.parse(`${iso}T00:00:00Z`) - days * 86400000;
  return new Date(t).toISOString().slice(0, 10);
}
function store(name, fallback) {
  try { const v = JSON.parse(localStorage.getItem(name) || 'null'); return v === null ? fallback : v; } catch { return fallback; }
}
function errorText(e) { return (e && e.body && e.body.error) || (e && e.message) || 'unavailable'; }
// Curve points on a time axis of expiry dates, one per date, ascending.
function curvePoints(curve) {
  const out = [];
  for (const c of arr(obj(curve).contracts)) {
    const t = isoDay(c && c.expiry);
    if (!t || !isNum(c.close)) continue;
    if (out.length && out[out.length - 1].time >= t) continue;
    // A contract without a bar on the curve's day stands at its last settle before it, dated.
    const own = isoDay(c.bar_date);
    out.push({ time: t, value: c.close, contract: c.contract, barDate: own && curve.date && own < curve.date ? own : null, ownDate: own });
  }
  return out;
}
function shapeWord(shape) { return shape === 'contango' ? 'Contango' : shape === 'backwardation' ? 'Backwardation' : shape === 'flat' ? 'Flat' : ''; }

export class TermStructurePanel {
  // `fmt` writes a price in the market's notation, `dec` its decimals.
  // `api` is false when the page has no launcher API (static data only).
  constructor(host, key, { fmt, dec, api: withApi = true }) {
    this.key = key; this.fmt = fmt; this.dec = Number.isInteger(dec) ? dec : 2; this.dead = false;
    this.denom = priceFormatter(key, this.dec).denom;
    this.on = new Set(store('orvanta.curveCompare', ['1M']));
    this.custom = null;
    this.curves = new Map();   // date asked ('' for latest) -> curve answer or { error }
    this.controls = el('div', { class: 'curve-controls' });
    this.status = el('div', { class: 'curve-status muted' });
    this.table = el('div', { class: 'curve-table-wrap', tabindex: '0', role: 'region', 'aria-label': 'Forward curve table' });
    this.asOfTable = el('div', { class: 'curve-table-wrap curve-asof-wrap', tabindex: '0', role: 'region', 'aria-label': 'Forward curve as of the date picked', hidden: true });
    const charts = el('div', { class: 'curve-charts' });
    this.node = el('section', { class: 'panel term-structure', id: 'term-curve', dataset: { state: 'loading' } },
      el('header', { class: 'panel-head' }, el('h3', { text: 'Forward curve' }),
        el('span', { class: 'panel-note', text: 'settled closes by expiry · shaded above the front: contango, below: backwardation' })),
      this.controls, charts, this.status, this.table, this.asOfTable);
    this.spreadControls = el('div', { class: 'curve-controls' });
    this.builder = el('section', { class: 'panel term-structure', id: 'spread-builder', dataset: { state: 'loading' } },
      el('header', { class: 'panel-head' }, el('h3', { text: 'Spread builder' }), el('span', { class: 'panel-note', text: 'any two contracts · front − back' })),
      this.spreadControls, el('div', { class: 'curve-charts one' }));
    host.append(this.node, this.builder);
    this.curvePanel = new ChartPanel(charts, { title: 'Curve', id: 'chart-curve' });
    this.spreadPanel = new ChartPanel(this.builder.querySelector('.curve-charts'), { title: 'Contract spread', id: 'chart-contract-spread' });
    this.curvePanel.setPoints(0, 'Loading the curve…');
    this.spreadPanel.setPoints(0, 'Loading contracts…');
    if (withApi) this.load();
    else this.showEmpty('The forward curve and the spread builder need the running Orvanta launcher.');
  }
  destroy() { this.dead = true; this.curvePanel.destroy(); this.spreadPanel.destroy(); }

  async curve(date) {
    // A date before the archive is known to have no curve; not asked (the API answers 404).
    const first = this.latest && this.latest.first_date;
    if (date && first && date < first) return { error: 'before the archive', first_date: first };
    const k = date || '';
    if (!this.curves.has(k)) {
      const q = `curve?market=${encodeURIComponent(this.key)}${date ? `&date=${encodeURIComponent(date)}` : ''}`;
      this.curves.set(k, api(q).then((c) => obj(c), (e) => ({ error: errorText(e), first_date: e && e.body && e.body.first_date })));
    }
    return this.curves.get(k);
  }

  // Every contract the archive holds for the market (expired ones too): the spread builder's
  // choice, and the delivery cycle from which contracts missing from the curve are told.
  heldContracts() {
    if (!this.held) this.held = api(`market-contracts?market=${encodeURIComponent(this.key)}`).then((h) => obj(h), (e) => ({ error: errorText(e) }));
    return this.held;
  }

  async load() {
    const [latest] = await Promise.all([this.curve(''), this.heldContracts()]);
    if (this.dead) return;
    if (latest.error || !arr(latest.contracts).length) {
      this.showEmpty(latest.error && !/no archive|no single-contract/.test(latest.error)
        ? `Forward curve unavailable: ${latest.error}`
        : 'No single-contract history archived for this market yet — it fills with the next refresh.');
      return;
    }
    this.latest = latest;
    this.renderControls();
    await this.drawCurve();
    await this.loadBuilder();
  }

  showEmpty(text) {
    this.node.dataset.state = 'empty';
    this.builder.dataset.state = 'empty';
    this.controls.replaceChildren();
    this.table.replaceChildren();
    this.asOfTable.hidden = true;
    this.spreadControls.replaceChildren(el('div', { class: 'empty-inline', text }));
    fill(this.status, text);
    this.curvePanel.setPoints(0, 'No forward curve for this market.');
    this.spreadPanel.setPoints(0, 'No contracts to build a spread from.');
  }

  renderControls() {
    const latest = this.latest;
    const chips = AGO.map(([id, , title]) => el('label', { class: `chip toggle${this.on.has(id) ? ' on' : ''}`, 'data-ago': id, title },
      el('i', { class: 'swatch', style: `background:${OVERLAY_COLORS[id]}` }),
      el('input', { type: 'checkbox', checked: this.on.has(id), onchange: (e) => {
        if (e.target.checked) this.on.add(id); else this.on.delete(id);
        localStorage.setItem('orvanta.curveCompare', JSON.stringify([...this.on]));
        e.target.parentElement.classList.toggle('on', e.target.checked);
        this.drawCurve();
      } }), ` ${id}`));
    const picker = el('input', { type: 'date', class: 'date-pick', id: 'curve-date', min: latest.first_date, max: latest.last_date,
      'aria-label': 'Compare with the curve of a date', value: this.custom || '',
      onchange: (e) => { this.custom = isoDay(e.target.value); this.drawCurve(); } });
    fill(this.controls, el('span', { class: 'chip on static', text: `Today · ${fmtDate(latest.date)}` }),
      el('div', { class: 'chips', role: 'group', 'aria-label': 'Compare with' }, chips),
      el('label', { class: 'muted date-label' }, 'as of ', picker));
  }

  // Today's curve as a baseline at the front contract's close, the chosen earlier curves as lines.
  async drawCurve() {
    const token = this.drawToken = Symbol('curve');
    const asked = AGO.filter(([id]) => this.on.has(id)).map(([id, days, title]) => ({ id, title, date: isoMinusDays(this.latest.last_date, days) }));
    if (this.custom) asked.push({ id: 'custom', title: this.custom, date: this.custom });
    const answers = await Promise.all(asked.map((a) => this.curve(a.date)));
    if (this.dead || token !== this.drawToken) return;
    const panel = this.curvePanel;
    const chart = panel.make({ rightPriceScale: { borderColor: COLORS.border, scaleMargins: { top: 0.12, bottom: 0.08 } },
      timeScale: { borderColor: COLORS.border, rightOffset: 2 } });
    const format = { type: 'price', precision: Math.min(this.dec, 8), minMove: 1 / 10 ** Math.min(this.dec, 8) };
    const today = curvePoints(this.latest);
    let points = today.length, drawn = 0;
    const legend = [];
    if (today.length) {
      const s = chart.addBaselineSeries({ baseValue: { type: 'price', price: today[0].value }, lineWidth: 2,
        topLineColor: CONTANGO.line, topFillColor1: CONTANGO.fill, topFillColor2: 'rgba(239,83,80,0.03)',
        bottomLineColor: BACKWARDATION.line, bottomFillColor1: 'rgba(38,166,154,0.03)', bottomFillColor2: BACKWARDATION.fill,
        pointMarkersVisible: true, priceFormat: format, priceLineVisible: false });
      s.setData(today.map(({ time, value }) => ({ time, value })));
      const shape = shapeWord(this.latest.shape);
      legend.push(el('span', { class: 'lg-title', text: fmtDate(this.latest.date) }),
        shape ? el('span', { class: `sig ${this.latest.shape === 'contango' ? 'bearish' : this.latest.shape === 'backwardation' ? 'bullish' : ''}`, text: shape }) : null);
    }
    // Contracts of the delivery cycle missing between today's contracts: marked where they would
    // stand (on the line between their neighbours), named in the legend and the table.
    const held = await this.heldContracts();
    if (this.dead || token !== this.drawToken) return;
    const gaps = this.missing = missingContracts(arr(this.latest.contracts), arr(held.contracts).map((c) => c && c.contract), CONTRACT_MONTHS[this.key]);
    const gapPoints = gaps.filter((g) => isNum(g.value) && isoDay(g.expiry)).sort((a, b) => (a.expiry < b.expiry ? -1 : 1))
      .filter((g, i, all) => i === 0 || all[i - 1].expiry < g.expiry);
    if (gapPoints.length) {
      const s = chart.addLineSeries({ color: COLORS.amber, lineVisible: false, pointMarkersVisible: true, pointMarkersRadius: 4, priceFormat: format,
        priceLineVisible: false, lastValueVisible: false, crosshairMarkerVisible: false });
      s.setData(gapPoints.map((g) => ({ time: g.expiry, value: g.value })));
      s.setMarkers(gapPoints.map((g) => ({ time: g.expiry, position: 'aboveBar', color: COLORS.amber, shape: 'arrowDown', text: `${g.contract} missing` })));
    }
    const gapNote = gaps.length ? el('span', { class: 'curve-gap', text: ` · missing: ${gaps.map((g) => g.contract).join(', ')}` }) : null;
    this.node.dataset.missing = gaps.map((g) => g.contract).join(' ');
    this.markQuality(gaps);
    const notes = [];
    this.drawnCurves = [{ date: this.latest.date, contracts: arr(this.latest.contracts) }];
    let custom = null;
    asked.forEach((a, i) => {
      const c = answers[i];
      if (c.error) { notes.push(`${a.title}: ${c.first_date ? `before the archive (first date ${fmtDate(c.first_date)})` : c.error}`); return; }
      const pts = curvePoints(c);
      if (!pts.length) { notes.push(`${a.title}: no settled contracts`); return; }
      const s = chart.addLineSeries({ color: OVERLAY_COLORS[a.id], lineWidth: 1, lineStyle: 2, pointMarkersVisible: true, priceFormat: format,
        priceLineVisible: false, lastValueVisible: false });
      s.setData(pts.map(({ time, value }) => ({ time, value })));
      points += pts.length; drawn += 1;
      this.drawnCurves.push({ date: c.date, contracts: pts.map((p) => ({ contract: p.contract, expiry: p.time, close: p.value, bar_date: p.ownDate })) });
      if (a.id === 'custom') custom = { curve: c, points: pts };
      legend.push(el('span', { style: `color:${OVERLAY_COLORS[a.id]}`, text: ` ${a.id === 'custom' ? '' : `${a.id} `}${fmtDate(c.date)}` }));
    });
    panel.setPoints(points, 'No forward curve for this market.');
    panel.legend.replaceChildren(...legend.filter(Boolean), ...(gapNote ? [gapNote] : []));
    // Hovering a point of today's curve names its contract.
    const hover = el('span', { class: 'muted' });
    panel.legend.append(hover);
    const byTime = new Map(today.map((p) => [p.time, p]));
    chart.subscribeCrosshairMove((param) => {
      const t = param && param.time;
      const key = typeof t === 'string' ? t : t && typeof t === 'object' ? `${t.year}-${String(t.month).padStart(2, '0')}-${String(t.day).padStart(2, '0')}` : null;
      const p = key && byTime.get(key);
      hover.textContent = p ? ` · ${p.contract} ${this.fmt(p.value)}${p.barDate ? ` settled ${fmtDate(p.barDate)}` : ''} (exp ${fmtDate(p.time)})` : '';
    });
    chart.timeScale().fitContent();
    this.node.dataset.state = 'ready';
    this.node.dataset.date = this.latest.date;
    this.node.dataset.overlays = String(drawn);
    fill(this.status, notes.length ? notes.join(' · ') : null);
    this.drawTable(answers.length && !answers[answers.length - 1].error && this.custom ? answers[answers.length - 1] : null);
    this.drawAsOfTable(custom);
    // The CSV names each curve by its date and each row by its contract, prices in the market's decimals.
    panel.csvTable = () => curveTable(this.drawnCurves || [], this.dec, this.denom);
  }

  // The quality card of the market view says whether the curve has every contract of the cycle.
  markQuality(gaps) {
    const card = this.node.closest('.mkt-grid') && this.node.closest('.mkt-grid').querySelector('#quality-card');
    if (!card) return;
    let box = card.querySelector('.curve-quality');
    if (!box) { box = el('div', { class: 'kv curve-quality' }); card.append(box); }
    const n = arr(this.latest.contracts).length;
    fill(box, el('div', { class: 'k', text: 'Forward curve' }),
      el('div', { class: 'v', 'data-missing': String(gaps.length) }, el('span', { class: `dot q-${gaps.length ? 'gappy' : 'ok'}` }), gaps.length ? ' has gaps' : ' ok',
        el('span', { class: gaps.length ? 'warn-text' : 'muted', text: gaps.length ? ` · ${gaps.map((g) => g.contract).join(', ')} missing` : ` · ${fmtInt(n)} contracts` })));
  }

  // The curve of the date picked: its own contracts, as drawn, each with the session it settled on.
  drawAsOfTable(custom) {
    if (!custom) { this.asOfTable.hidden = true; this.asOfTable.replaceChildren(); return; }
    const now = new Map(arr(this.latest.contracts).map((c) => [c.contract, c.close]));
    const rows = custom.points.map((p) => {
      const today = now.get(p.contract);
      const chg = isNum(today) ? today - p.value : null;
      return el('tr', { 'data-contract': p.contract || '' },
        el('td', { class: 'sym', text: p.contract || '—' }),
        el('td', { text: fmtDate(p.time) }),
        el('td', { class: 'num', text: this.fmt(p.value) }),
        el('td', { class: p.barDate ? 'bar-date' : 'muted', 'data-bar-date': p.ownDate || '', text: p.ownDate ? fmtDate(p.ownDate) : '—' }),
        el('td', { class: `num ${chg > 0 ? 'up' : chg < 0 ? 'down' : ''}`, text: isNum(chg) ? `${chg > 0 ? '+' : ''}${this.fmt(chg)}` : p.time < this.latest.date ? 'expired' : '—' }));
    });
    this.asOfTable.hidden = false;
    fill(this.asOfTable, el('table', { class: 'curve-table', id: 'curve-asof-table', 'data-date': custom.curve.date },
      el('caption', { text: `Curve as of ${fmtDate(custom.curve.date)}${custom.curve.requested_date && custom.curve.requested_date !== custom.curve.date ? ` (last session on or before ${fmtDate(custom.curve.requested_date)})` : ''}` }),
      el('thead', {}, el('tr', {}, ['Contract', 'Expiry', 'Settle', 'Settled on', 'Today vs then'].map((h, i) => el('th', { class: i === 2 || i === 4 ? 'num' : '', text: h })))),
      el('tbody', {}, rows)));
  }

  // Today's contracts, with the change against the chosen date's curve when one is picked.
  drawTable(against) {
    const then = new Map(arr(obj(against).contracts).map((c) => [c.contract, c.close]));
    const today = todayIso();
    const rows = arr(this.latest.contracts).map((c) => {
      const days = isoDay(c.expiry) ? daysBetween(today, c.expiry) : null;
      const prev = then.get(c.contract);
      const chg = isNum(prev) && isNum(c.close) ? c.close - prev : null;
      return el('tr', { 'data-contract': c.contract || '' },
        el('td', { class: 'sym', text: c.contract || '—' }),
        el('td', { text: c.expiry ? fmtDate(c.expiry) : '—' }),
        el('td', { class: 'num', 'data-days': isNum(days) ? String(days) : '', text: isNum(days) ? fmtInt(days) : '—' }),
        el('td', { class: 'num' }, isNum(c.close) ? this.fmt(c.close) : '—',
          // The settle of an earlier session when the contract did not trade on the curve's day.
          c.bar_date && this.latest.date && c.bar_date < this.latest.date
            ? el('span', { class: 'muted small bar-date', 'data-bar-date': c.bar_date, text: ` · ${fmtDate(c.bar_date)}` }) : null),
        el('td', { class: 'num', text: isNum(c.volume) ? fmtInt(c.volume) : '—' }),
        against ? el('td', { class: `num ${chg > 0 ? 'up' : chg < 0 ? 'down' : ''}`, text: isNum(chg) ? `${chg > 0 ? '+' : ''}${this.fmt(chg)}` : '—' }) : null);
    });
    // A contract of the cycle the archive lacks stands in its place, marked.
    for (const g of arr(this.missing)) {
      const at = rows.findIndex((tr) => tr.dataset.contract === g.before);
      const tr = el('tr', { class: 'curve-missing', 'data-missing': g.contract },
        el('td', { class: 'sym', text: g.contract }),
        el('td', { colspan: against ? '5' : '4', text: 'missing: no settled bar in the archive' }));
      if (at >= 0) rows.splice(at, 0, tr); else rows.push(tr);
    }
    fill(this.table, el('table', { class: 'curve-table' },
      el('thead', {}, el('tr', {}, ['Contract', 'Expiry', 'Days to expiry', 'Settle', 'Volume', against ? `vs ${fmtDate(against.date)}` : null]
        .filter(Boolean).map((h, i) => el('th', { class: i >= 2 ? 'num' : '', text: h })))),
      el('tbody', {}, rows)));
  }

  async loadBuilder() {
    const held = await this.heldContracts();
    if (this.dead) return;
    const contracts = arr(held.contracts).filter((c) => c && c.contract);
    if (contracts.length < 2) {
      this.builder.dataset.state = 'empty';
      this.spreadControls.replaceChildren(el('div', { class: 'empty-inline', text: held.error ? `Contracts unavailable: ${held.error}` : 'Fewer than two contracts archived for this market.' }));
      this.spreadPanel.setPoints(0, 'No contracts to build a spread from.');
      return;
    }
    const listed = arr(this.latest.contracts).map((c) => c.contract);
    const saved = obj(store(`orvanta.spreadPair.${this.key}`, {}));
    const has = (s) => contracts.some((c) => c.contract === s);
    this.front = has(saved.front) ? saved.front : listed[0] || contracts[0].contract;
    this.back = has(saved.back) && saved.back !== this.front ? saved.back : listed.find((s) => s !== this.front) || contracts.find((c) => c.contract !== this.front).contract;
    const option = (c, chosen) => el('option', { value: c.contract, selected: c.contract === chosen,
      text: `${c.contract}${c.expiry ? ` · exp ${fmtDate(c.expiry)}` : ''}${listed.includes(c.contract) ? '' : ' · expired'}` });
    const pick = (id, label, chosen) => el('label', { class: 'muted pick' }, `${label} `,
      el('select', { id, class: 'select', onchange: () => this.drawSpread() }, contracts.map((c) => option(c, chosen))));
    fill(this.spreadControls, pick('spread-front', 'Front', this.front), el('span', { class: 'muted', text: '−' }), pick('spread-back', 'Back', this.back),
      el('button', { class: 'btn ghost small', type: 'button', title: 'Swap front and back', text: '⇄', onclick: () => {
        const f = this.builder.querySelector('#spread-front'), b = this.builder.querySelector('#spread-back');
        [f.value, b.value] = [b.value, f.value];
        this.drawSpread();
      } }));
    await this.drawSpread();
  }

  async drawSpread() {
    const front = this.builder.querySelector('#spread-front').value, back = this.builder.querySelector('#spread-back').value;
    const token = this.spreadToken = Symbol('spread');
    const panel = this.spreadPanel;
    this.builder.dataset.state = 'loading';
    localStorage.setItem(`orvanta.spreadPair.${this.key}`, JSON.stringify({ front, back }));
    if (front === back) {
      panel.make();
      panel.setPoints(0, 'Pick two different contracts.');
      panel.legend.replaceChildren();
      this.builder.dataset.state = 'ready';
      this.builder.dataset.pair = `${front}-${back}`;
      return;
    }
    let answer;
    try { answer = obj(await api(`contract-spread?market=${encodeURIComponent(this.key)}&front=${encodeURIComponent(front)}&back=${encodeURIComponent(back)}`)); } catch (e) { answer = { error: errorText(e) }; }
    if (this.dead || token !== this.spreadToken) return;
    const data = [];
    for (const r of arr(answer.rows)) {
      const t = isoDay(r && r.date);
      if (t && isNum(r.spread) && (!data.length || data[data.length - 1].time < t)) data.push({ time: t, value: r.spread });
    }
    const chart = panel.make({ rightPriceScale: { borderColor: COLORS.border, scaleMargins: { top: 0.12, bottom: 0.08 } } });
    panel.setPoints(data.length, answer.error ? `Spread unavailable: ${answer.error}` : `${front} and ${back} never settled on the same day.`);
    if (data.length) {
      const precision = Math.min(this.dec + 1, 8);
      const s = chart.addBaselineSeries({ baseValue: { type: 'price', price: 0 }, lineWidth: 2,
        topLineColor: COLORS.up, topFillColor1: 'rgba(38,166,154,0.2)', topFillColor2: 'rgba(38,166,154,0.02)',
        bottomLineColor: COLORS.down, bottomFillColor1: 'rgba(239,83,80,0.02)', bottomFillColor2: 'rgba(239,83,80,0.2)',
        priceFormat: { type: 'price', precision, minMove: 1 / 10 ** precision } });
      s.setData(data);
      chart.timeScale().fitContent();
      const last = data[data.length - 1];
      fill(panel.legend, el('span', {}, `${front} − ${back} `, el('b', { class: last.value > 0 ? 'up' : last.value < 0 ? 'down' : '', text: this.fmt(last.value) }),
        el('span', { class: 'muted', text: ` · ${fmtDate(last.time)} · ${fmtInt(data.length)} sessions` })));
    } else {
      panel.legend.replaceChildren();
    }
    this.builder.dataset.state = 'ready';
    this.builder.dataset.pair = `${front}-${back}`;
  }
}
