// The sizing card of the market view, beside the contract specs: what one contract is worth at
// the last settle, how far the market moves in a session (ATR of the last 14 settled sessions, in
// ticks and in money), and how many contracts a risk typed by the user buys with a stop of a
// few ATRs. The risk and the multiple stay in this browser (localStorage); nothing is sent.
// The card's figures export as CSV.
import { el, fill, isNum, fmtInt, fmtPrice, fmtDate } from './core.js';
import { parseTick, sizing } from './sizing.js';
import { saveCsv, fileName } from './export.js';

const RISK_KEY = 'orvanta.sizingRisk';
const MULTIPLE_KEY = 'orvanta.sizingAtr';
const ATR_SESSIONS = 14;

function stored(name, fallback) {
  try { const v = Number(localStorage.getItem(name)); return Number.isFinite(v) && v > 0 ? v : fallback; } catch { return fallback; }
}
function keep(name, v) { try { if (isNum(v) && v > 0) localStorage.setItem(name, String(v)); else localStorage.removeItem(name); } catch { /* storage off */ } }
// Money in the contract's currency (every tick value is written in dollars): whole dollars from a
// thousand up, cents below.
export function money(v) { return isNum(v) ? `${v < 0 ? '-' : ''}$${Math.abs(v) >= 1000 ? fmtInt(Math.abs(v)) : fmtPrice(Math.abs(v), 2)}` : '—'; }
const trim = (v, d) => (isNum(v) ? Number(v.toFixed(d)) : null);

// `bars`: the market's settled daily bars ({ time, high, low, close }); `fmt` the market's price
// formatter.
export function sizingCard({ key, payload, bars, fmt }) {
  const specs = payload && payload.specs && typeof payload.specs === 'object' ? payload.specs : {};
  const spec = parseTick(specs.tick, payload && payload.currency);
  const card = el('section', { class: 'panel card', id: 'sizing-card' });
  const head = el('header', { class: 'panel-head' }, el('h3', { text: 'Position size' }),
    el('span', { class: 'panel-note', text: `ATR ${ATR_SESSIONS} settled sessions` }));
  card.append(head);
  const last = bars.length ? bars[bars.length - 1] : null;
  if (!spec || !last) {
    card.dataset.state = 'empty';
    card.append(el('div', { class: 'empty-inline', text: !spec ? 'No tick value in the contract specs: no sizing for this market.' : 'No settled sessions to size from.' }));
    return card;
  }
  let risk = stored(RISK_KEY, null), multiple = stored(MULTIPLE_KEY, 2);
  const kv = el('div', { class: 'kv' });
  const line = el('p', { class: 'sizing-line', 'aria-live': 'polite' });
  const riskIn = el('input', { type: 'number', min: '0', step: '100', inputmode: 'decimal', class: 'search sizing-in', id: 'sizing-risk',
    value: risk ?? '', placeholder: '1000', 'aria-label': 'Risk per trade in dollars' });
  const multIn = el('input', { type: 'number', min: '0.5', step: '0.5', inputmode: 'decimal', class: 'search sizing-in small-in', id: 'sizing-multiple',
    value: String(multiple), 'aria-label': 'Stop distance in ATRs' });
  const figures = () => sizing(bars, spec, { risk, multiple, n: ATR_SESSIONS });
  const draw = () => {
    const s = figures();
    card.dataset.contracts = s.contracts === null ? '' : String(s.contracts);
    if (s.atr === null) { fill(line, `Fewer than ${ATR_SESSIONS + 1} settled sessions: no ATR yet.`); return; }
    if (!risk) { fill(line, el('span', { class: 'muted', text: 'Type the money you risk on a trade to size it.' })); return; }
    fill(line, `risking ${money(risk)} at ${multiple} ATR = `, el('b', { text: `${s.contracts} contract${s.contracts === 1 ? '' : 's'}` }),
      el('span', { class: 'muted', text: ` (${money(s.perContract)} a contract)` }));
  };
  const s0 = figures();
  const row = (k, ...v) => kv.append(el('div', { class: 'k', text: k }), el('div', { class: 'v' }, ...v));
  row('Notional', el('b', { text: money(s0.notional) }), el('span', { class: 'muted', text: ` · 1 contract at ${fmt.text(last.close)} (${fmtDate(last.time)})` }));
  row('Tick', `${fmtPrice(spec.tick, Math.max(0, Math.min(8, decimalsOf(spec.tick))))} = ${money(spec.tickValue)}`);
  row(`ATR ${ATR_SESSIONS}`, s0.atr === null ? '—' : el('span', {}, el('b', { text: `${fmtPrice(s0.atrTicks, 1)} ticks` }), ` · ${money(s0.atrMoney)}`,
    el('span', { class: 'muted', text: ` (${fmt.text(s0.atr)} in price)` })));
  row('Risk', el('label', { class: 'sizing-field' }, '$ ', riskIn), el('label', { class: 'sizing-field' }, ' at ', multIn, ' ATR'));
  riskIn.addEventListener('input', () => { const v = Number(riskIn.value); risk = riskIn.value !== '' && v > 0 ? v : null; keep(RISK_KEY, risk); draw(); });
  multIn.addEventListener('input', () => { const v = Number(multIn.value); if (v > 0) { multiple = v; keep(MULTIPLE_KEY, v); draw(); } });
  const csv = el('button', { class: 'btn tiny export-csv', type: 'button', title: 'Save the sizing figures as CSV', text: 'CSV', onclick: () => {
    const s = figures();
    saveCsv(fileName(key, 'sizing', 'csv'), ['figure', 'value'], [
      ['settle_date', last.time], ['settle', last.close], ['tick', spec.tick], ['tick_value_usd', spec.tickValue],
      ['notional_usd', trim(s.notional, 2)], [`atr_${ATR_SESSIONS}`, trim(s.atr, 8)], ['atr_ticks', trim(s.atrTicks, 2)],
      ['atr_usd', trim(s.atrMoney, 2)], ['risk_usd', risk], ['stop_atr', multiple], ['risk_per_contract_usd', trim(s.perContract, 2)],
      ['contracts', s.contracts]]);
  } });
  head.append(el('span', { class: 'panel-tools' }, el('span', { class: 'export-tools' }, csv)));
  card.append(kv, line);
  draw();
  return card;
}

function decimalsOf(v) {
  for (let d = 0; d <= 8; d++) if (Math.abs(v * 10 ** d - Math.round(v * 10 ** d)) < 1e-9) return d;
  return 8;
}
