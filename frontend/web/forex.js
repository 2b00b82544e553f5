// Currencies view: the eight major central-bank policy rates (fxRates of config.js, with the
// date of each rate's last change) and a currency strength ranking that combines the rate level
// with 20- and 60-session momentum of the currency futures. Without fxRates in the data set the
// built-in reference rates below stand in, and the view says so.
import { el, arr, obj, isNum, fmtDate, relDays, cleanBars } from './core.js';

export const CURRENCIES = ['USD', 'GBP', 'EUR', 'JPY', 'CHF', 'AUD', 'CAD', 'NZD'];
// Reference values used only when the data set carries no policy rates.
export const FALLBACK_RATES = {
  USD: { rate: 4.375, display: '4.25-4.50%', centralBank: 'Federal Reserve', label: 'Fed Funds Target Midpoint', asOf: '2024-12-18' },
  GBP: { rate: 4.0, display: '4.00%', centralBank: 'Bank of England', label: 'Bank Rate', asOf: '2025-08-07' },
  EUR: { rate: 2.0, display: '2.00%', centralBank: 'European Central Bank', label: 'Deposit Facility Rate', asOf: '2025-06-11' },
  JPY: { rate: 0.5, display: '0.50%', centralBank: 'Bank of Japan', label: 'Overnight Call Rate', asOf: '2025-01-24' },
  CHF: { rate: 0.0, display: '0.00%', centralBank: 'Swiss National Bank', label: 'Policy Rate', asOf: '2025-06-19' },
  AUD: { rate: 3.6, display: '3.60%', centralBank: 'Reserve Bank of Australia', label: 'Cash Rate Target', asOf: '2025-08-12' },
  CAD: { rate: 2.75, display: '2.75%', centralBank: 'Bank of Canada', label: 'Overnight Target', asOf: '2025-03-12' },
  NZD: { rate: 3.0, display: '3.00%', centralBank: 'Reserve Bank of New Zealand', label: 'Official Cash Rate', asOf: '2025-08-20' },
};
// Futures quoted as USD per unit of the currency; the dollar index stands for USD itself.
const FUTURES = { EUR: 'eur_fx', GBP: 'gbp_fx', JPY: 'jpy_fx', CHF: 'chf_fx', AUD: 'aud_fx', CAD: 'cad_fx', NZD: 'nzd_fx' };
const USD_INDEX = 'usdx';

// The label of what the rate cell shows: a rate published as a target range (the Fed's) is shown
// as that range, so its label names the range, not the midpoint the strength score uses.
export function shownLabel(r) {
  const label = String(r.label || '');
  if (!/^\s*-?\d+(?:\.\d+)?\s*[-–]\s*-?\d/.test(String(r.display || ''))) return label;
  return /midpoint/i.test(label) ? label.replace(/\s*midpoint\b/i, ' Range') : `${label} (range)`;
}

export function policyRates(fxRates) {
  const given = obj(fxRates);
  const out = {};
  let fromData = 0;
  for (const c of CURRENCIES) {
    const e = obj(given[c]);
    if (isNum(e.rate)) { out[c] = { ...FALLBACK_RATES[c], ...e, builtin: false }; fromData++; }
    else out[c] = { ...FALLBACK_RATES[c], builtin: true };
  }
  return { rates: out, fromData };
}

function ret(bars, n) {
  if (bars.length <= n) return null;
  const a = bars[bars.length - 1 - n].close, b = bars[bars.length - 1].close;
  return a > 0 ? (b / a - 1) * 100 : null;
}
function zscores(map) {
  const vals = Object.values(map).filter(isNum);
  if (vals.length < 2) return Object.fromEntries(Object.keys(map).map((k) => [k, 0]));
  const m = vals.reduce((s, v) => s + v, 0) / vals.length;
  const sd = Math.sqrt(vals.reduce((s, v) => s + (v - m) ** 2, 0) / vals.length) || 1;
  return Object.fromEntries(Object.entries(map).map(([k, v]) => [k, isNum(v) ? (v - m) / sd : 0]));
}

// Strength per currency: half the standardised policy rate, half the standardised momentum
// (mean of the 20- and 60-session returns against the dollar; USD's is the negative mean of the
// others, or the dollar index's own return when the futures are missing).
export function strengthRanking(rates, payloads) {
  const mom = {};
  const rets = {};
  for (const [c, key] of Object.entries(FUTURES)) {
    const bars = cleanBars(obj(obj(payloads[key]).continuous_contract).history);
    const r20 = ret(bars, 20), r60 = ret(bars, 60);
    rets[c] = { r20, r60 };
    const v = [r20, r60].filter(isNum);
    mom[c] = v.length ? v.reduce((s, x) => s + x, 0) / v.length : null;
  }
  const others = Object.values(mom).filter(isNum);
  if (others.length) mom.USD = -others.reduce((s, v) => s + v, 0) / others.length;
  else {
    const bars = cleanBars(obj(obj(payloads[USD_INDEX]).continuous_contract).history);
    const v = [ret(bars, 20), ret(bars, 60)].filter(isNum);
    mom.USD = v.length ? v.reduce((s, x) => s + x, 0) / v.length : null;
  }
  const zr = zscores(Object.fromEntries(CURRENCIES.map((c) => [c, rates[c].rate])));
  const hasMom = CURRENCIES.some((c) => isNum(mom[c]));
  const zm = zscores(Object.fromEntries(CURRENCIES.map((c) => [c, mom[c]])));
  return CURRENCIES.map((c) => ({ currency: c, rate: rates[c].rate, momentum: isNum(mom[c]) ? mom[c] : null, r20: rets[c]?.r20 ?? null, r60: rets[c]?.r60 ?? null,
    score: hasMom ? 0.5 * zr[c] + 0.5 * zm[c] : zr[c] }))
    .sort((a, b) => b.score - a.score);
}

export class ForexView {
  constructor(host, ctx) { this.host = host; this.ctx = ctx; }
  destroy() { this.host.replaceChildren(); }

  async show() {
    const { rates, fromData } = policyRates(this.ctx.cfg.fxRates);
    // Currency futures live in whichever category file the index names for them.
    const slugs = new Set();
    for (const key of [...Object.values(FUTURES), USD_INDEX]) { const e = obj(this.ctx.cfg.index[key]); if (e.slug) slugs.add(e.slug); }
    const payloads = {};
    for (const s of slugs) { try { Object.assign(payloads, await this.ctx.loadCategory(s)); } catch { /* ranking falls back to rates */ } }
    this.render(rates, fromData, payloads);
  }

  render(rates, fromData, payloads) {
    const ranking = strengthRanking(rates, payloads);
    const max = Math.max(...ranking.map((r) => Math.abs(r.score)), 0.01);
    this.host.replaceChildren(
      el('div', { class: 'view-head' }, el('h1', { text: 'Currencies' }),
        el('span', { class: 'muted', text: fromData === CURRENCIES.length ? 'Policy rates from the BIS, as of their last change'
          : fromData ? `Policy rates: ${fromData} from the BIS, the rest built-in reference values` : 'No policy rates in this data set: built-in reference values shown' })),
      el('div', { class: 'fx-grid' },
        el('section', { class: 'panel', id: 'fx-rates' }, el('header', { class: 'panel-head' }, el('h3', { text: 'Policy rates' })),
          el('table', { class: 'fx-table' },
            el('thead', {}, el('tr', {}, el('th', { text: 'Ccy' }), el('th', { text: 'Central bank' }), el('th', { class: 'num', text: 'Rate' }), el('th', { text: 'Last change' }))),
            el('tbody', {}, CURRENCIES.map((c) => {
              const r = rates[c];
              return el('tr', { class: r.builtin ? 'builtin' : '', 'data-ccy': c },
                el('td', {}, el('b', { text: c })),
                el('td', {}, r.centralBank, el('div', { class: 'muted small', text: shownLabel(r) })),
                el('td', { class: 'num', title: shownLabel(r) !== r.label ? `midpoint ${r.rate.toFixed(3)}% (used for the strength score)` : null }, el('b', { text: r.display || `${r.rate.toFixed(2)}%` }), r.builtin ? el('span', { class: 'tag tiny', title: 'built-in reference value', text: 'ref' }) : null),
                el('td', {}, fmtDate(r.asOf), el('div', { class: 'muted small', text: relDays(r.asOf) })));
            })))),
        el('section', { class: 'panel', id: 'fx-strength' }, el('header', { class: 'panel-head' }, el('h3', { text: 'Currency strength' }),
          el('span', { class: 'panel-note', text: 'rate level + 20/60-session momentum vs USD' })),
          el('div', { class: 'strength-legend muted small', text: 'score: half policy rate, half momentum (mean 20/60-session change vs USD) · click a row to open its future' }),
          el('ol', { class: 'strength' }, ranking.map((r, i) => {
            const key = r.currency === 'USD' ? USD_INDEX : FUTURES[r.currency];
            const rateText = rates[r.currency].display || `${r.rate}%`;
            const momText = isNum(r.momentum) ? `${r.momentum > 0 ? '+' : ''}${r.momentum.toFixed(2)}%` : '—';
            const open = () => this.ctx.navigate(`#/m/${key}`);
            // The row opens the future on a click; its currency code is the link a keyboard reaches.
            return el('li', { 'data-ccy': r.currency, 'data-key': key,
              title: `${r.currency}: strength score ${r.score.toFixed(2)}\npolicy rate ${rateText}\nmomentum ${momText} (mean of the 20- and 60-session change vs USD${r.currency === 'USD' ? ': the others reversed' : ''})\nclick to open the ${r.currency === 'USD' ? 'US Dollar Index' : r.currency + ' future'}`,
              onclick: open },
              el('span', { class: 'rank', text: String(i + 1) }),
              el('a', { class: 'ccy', href: `#/m/${key}`, text: r.currency, 'aria-label': `${r.currency}: open the ${r.currency === 'USD' ? 'US Dollar Index' : r.currency + ' future'}`,
                onclick: (e) => { e.preventDefault(); e.stopPropagation(); open(); } }),
              el('span', { class: 'bar-wrap' }, el('span', { class: `bar ${r.score >= 0 ? 'pos' : 'neg'}`, style: `width:${Math.round((Math.abs(r.score) / max) * 50)}%;${r.score >= 0 ? 'left:50%' : `right:50%`}` })),
              el('span', { class: 'muted small nums' }, el('span', { text: `rate ${rateText}` }), el('span', { text: ` · momentum ${momText}` })));
          })))));
  }
}
