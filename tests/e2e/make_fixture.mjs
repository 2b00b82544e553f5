// Writes a small but realistic ff_data/ folder (config.js, category files, screener.json,
// three_three_log.json, data_quality.json) so the dashboard can be developed and tested without
// a refresh. Deterministic: the same seed gives the same files.
//
//   node tests/e2e/make_fixture.mjs <out-dir> [--no-fx] [--version YYYYMMDDHHMMSS]
//
// Edge cases on purpose: bitcoin has no COT rows, natural_gas has an empty calendar spread,
// coffee has no data at all, a few volume rows are flagged suspect, one contract quote is reused.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { writeCotDetailFixture } from './cot_groups.mjs';
import { writeTrackRecordFixture } from './track_record.mjs';

const MARKETS = [
  // key, display_name, category, currency, unit, tick_decimals, root, suffix, base price, vol
  ['wti_crude', 'WTI Crude Oil', 'Energy', 'USD', 'USD/bbl', 2, 'CL', 'NYM', 72, 0.022],
  ['natural_gas', 'Natural Gas', 'Energy', 'USD', 'USD/MMBtu', 3, 'NG', 'NYM', 3.1, 0.035],
  ['gold', 'Gold', 'Metals', 'USD', 'USD/oz', 1, 'GC', 'CMX', 2400, 0.009],
  ['silver', 'Silver', 'Metals', 'USD', 'USD/oz', 3, 'SI', 'CMX', 29, 0.016],
  ['corn', 'Corn', 'Agriculture', 'USD', 'USc/bu', 2, 'ZC', 'CBT', 430, 0.014],
  ['coffee', 'Coffee', 'Softs', 'USD', 'USc/lb', 2, 'KC', 'NYB', 0, 0],
  ['live_cattle', 'Live Cattle', 'Livestock/Dairy', 'USD', 'USc/lb', 3, 'LE', 'CME', 185, 0.008],
  ['es_sp500', 'E-mini S&P 500', 'Indices', 'USD', 'index pts', 2, 'ES', 'CME', 5600, 0.01],
  ['nq_nasdaq', 'E-mini Nasdaq-100', 'Indices', 'USD', 'index pts', 2, 'NQ', 'CME', 19800, 0.013],
  ['eur_fx', 'Euro FX', 'Currencies', 'USD', 'USD per EUR', 5, '6E', 'CME', 1.09, 0.004],
  ['jpy_fx', 'Japanese Yen', 'Currencies', 'USD', 'USD per JPY', 7, '6J', 'CME', 0.0069, 0.005],
  ['zn_10y', '10-Year T-Note', 'Bonds', 'USD', 'points', 4, 'ZN', 'CBT', 110, 0.003],
  ['bitcoin', 'Bitcoin', 'Crypto', 'USD', 'USD/BTC', 0, 'BTC', 'CME', 62000, 0.03],
];
const SIDEBAR = ['Indices', 'Crypto', 'Metals', 'Energy', 'Currencies', 'Agriculture', 'Bonds', 'Softs', 'Livestock/Dairy'];
const CODES = 'FGHJKMNQUVXZ';
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

const slug = (c) => c.toLowerCase().replace(/[ /\\]/g, '_').replace(/&/g, 'and');
const iso = (d) => d.toISOString().slice(0, 10);
const addDays = (d, n) => new Date(d.getTime() + n * 86400000);

// Files are replaced whole, as the generator does, so a reader never sees a partial file.
function writeAtomic(file, text) {
  const tmp = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, file);
}

function rng(seed) {
  let s = seed >>> 0;
  return () => { s = (s * 1664525 + 1013904223) >>> 0; return s / 4294967296; };
}
function round(v, dec) { const f = 10 ** dec; return Math.round(v * f) / f; }
function roundPrice(v) { return v >= 1 ? round(v, 4) : v >= 0.01 ? round(v, 6) : round(v, 8); }

function sessions(start, end) {
  const out = [];
  for (let d = start; d <= end; d = addDays(d, 1)) {
    const wd = d.getUTCDay();
    if (wd !== 0 && wd !== 6) out.push(new Date(d));
  }
  return out;
}

// Seasonal random walk: a yearly sine drift plus noise, so the average-year curves have shape.
function walk(rand, days, base, vol, phase) {
  const bars = [];
  let px = base;
  for (const d of days) {
    const doy = (d - Date.UTC(d.getUTCFullYear(), 0, 1)) / 86400000;
    const drift = 0.0012 * Math.sin((doy / 365) * 2 * Math.PI + phase);
    const open = px * (1 + (rand() - 0.5) * vol * 0.3);
    const close = Math.max(base * 0.2, open * (1 + drift + (rand() - 0.5) * vol));
    const high = Math.max(open, close) * (1 + rand() * vol * 0.4);
    const low = Math.min(open, close) * (1 - rand() * vol * 0.4);
    bars.push({ date: iso(d), open: roundPrice(open), high: roundPrice(high), low: roundPrice(low),
                close: roundPrice(close), volume: Math.round(80000 + rand() * 120000) });
    px = close;
  }
  return bars;
}

function health(rows, end) {
  if (!rows.length) return { status: 'missing', points: 0, years: 0, start: null, end: null, max_gap_days: null };
  return { status: 'ok', points: rows.length, years: new Set(rows.map((r) => r.date.slice(0, 4))).size,
           start: rows[0].date, end: rows.at(-1).date, max_gap_days: 3, recent_gap_days: 0 };
}

function lastSession(d) {
  let t = new Date(Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) - 86400000);
  while (t.getUTCDay() === 0 || t.getUTCDay() === 6) t = addDays(t, -1);
  return t;
}

// Dates follow the machine's calendar (the last weekday before today is the settled session), so
// relative wordings such as "in 3 days" read as they would on fresh data.
export function makeFixture(outDir, { fx = true, version = '20260914180500', today = lastSession(new Date()), priceYears = 3, seasonalStart = 2008 } = {}) {
  const ff = path.join(outDir, 'ff_data');
  fs.mkdirSync(ff, { recursive: true });
  const byCat = new Map();
  const quality = { generated_at: '2026-09-14T18:05:00', policy: 'Fresh API data is rejected when it would materially shorten, age, or gap a healthier local EoD history.', markets: {} };
  const screener = [];
  const log = {};
  const priceDays = sessions(addDays(today, -priceYears * 365), today);
  const seasonalDays = sessions(new Date(Date.UTC(seasonalStart, 0, 2)), today);

  MARKETS.forEach(([key, name, cat, cur, unit, dec, root, sfx, base, vol], i) => {
    const rand = rng(1000 + i * 77);
    const empty = base === 0;
    const history = empty ? [] : walk(rand, priceDays, base, vol, i).map((b) => ({ ...b, source: 'yfinance_continuous_fallback' }));
    const seasonal = empty ? [] : walk(rng(5000 + i), seasonalDays, base * 0.6, vol, i);
    const rolls = [];
    if (!empty) {
      // Roll flags every third month near the 20th, as the generator marks them.
      for (const b of seasonal) if (b.date.slice(8, 10) === '20' && Number(b.date.slice(5, 7)) % 3 === 0) { b.roll = true; rolls.push(b.date); }
    }
    const last = history.at(-1);
    const contracts = [];
    for (let k = 0; k < 6 && !empty; k++) {
      const m = (today.getUTCMonth() + 1 + k) % 12, y = today.getUTCFullYear() + Math.floor((today.getUTCMonth() + 1 + k) / 12);
      const sym = `${root}${CODES[m]}${String(y).slice(2)}`;
      const px = roundPrice(last.close * (1 + (key === 'gold' ? 0.004 : -0.003) * k));
      const reused = key === 'wti_crude' && k === 5;
      contracts.push({ yf_symbol: `${sym}.${sfx}`, contract_symbol: sym, label: `${MONTHS[m]} ${y}`, month_code: CODES[m],
        year: y, month: m + 1, delivery_month: `${y}-${String(m + 1).padStart(2, '0')}`, delivery_month_label: `${MONTHS[m]} ${y}`,
        contract_type: 'single_expiry_month', expiry_month: `${y}-${String(m + 1).padStart(2, '0')}`,
        expiry: `${y}-${String(m + 1).padStart(2, '0')}-19`, last: px, change: round(px * 0.004, 4), change_pct: 0.4 - k * 0.1,
        volume: Math.round(150000 / (k + 1)), open_interest: Math.round(400000 / (k + 1)), available: !reused,
        source: reused ? 'previous_local_store' : 'yfinance' });
    }
    const tv = history.map((b, j) => {
      const suspect = j > history.length - 40 && j < history.length - 36;
      const row = { date: b.date, volume: suspect ? 900 : b.volume * 3, source: suspect ? 'yfinance_volume_suspect_low' : 'yfinance_contract_sum',
        method: suspect ? 'suspect_missing_active_contract_volume' : 'summed_yfinance_single_contract_histories_for_volume_led_continuous', contract_count: 4 };
      if (suspect) { row.suspect = true; row.raw_volume = 900; }
      return row;
    });
    const cot = [], oi = [];
    if (!empty && key !== 'bitcoin') {
      let net = 20000;
      for (const d of priceDays) if (d.getUTCDay() === 2) {
        net += Math.round((rand() - 0.5) * 8000);
        const lg = 150000 + Math.max(0, net), sh = 150000 - Math.min(0, net);
        const o = Math.round(500000 + rand() * 50000);
        cot.push({ date: iso(d), oi: o, cot_net: lg - sh, cot_long: lg, cot_short: sh, cot_label: 'Producer/Merchant Net',
          cot_report: 'Disaggregated Futures Only', market: `${name.toUpperCase()} - EXCHANGE`, comm_net: lg - sh, comm_long: lg, comm_short: sh });
        oi.push({ date: iso(d), oi: o, source: 'cftc_cot', method: 'weekly_total_open_interest_from_cftc_cot' });
      }
    }
    const spread = [];
    if (!empty && key !== 'natural_gas' && contracts.length > 1) {
      history.slice(-300).forEach((b, j) => {
        const s = round(Math.sin(j / 40) * b.close * 0.01, 6);
        spread.push({ date: b.date, spread: s, front_contract: contracts[0].contract_symbol, next_contract: contracts[1].contract_symbol,
          front_close: b.close, next_close: round(b.close - s, 6), source: 'yfinance_liquid_contracts' });
      });
    }
    const rollDates = [];
    for (let y = today.getUTCFullYear() - 3; y <= today.getUTCFullYear() + 1; y++)
      for (let m = 0; m < 12; m += 3) rollDates.push({ date: `${y}-${String(m + 1).padStart(2, '0')}-19`, code: `${CODES[m]}${String(y).slice(2)}` });
    const q = {
      price: { used: 'fresh_api', reason: 'fresh_history_accepted', health: health(history), fresh: health(history), previous: health(history) },
      seasonal: { used: empty ? 'price_history_fallback' : 'previous_local_store', reason: empty ? 'no_dedicated_seasonal_history_available' : 'yearly_refresh_not_due',
        health: health(seasonal), fresh: health([]), previous: health(seasonal), has_5y: !empty, has_15y: !empty, has_40y: false, roll_adjusted_bars: rolls.length },
      volume: { health: health(tv), estimated_points: 0, suspect_points: tv.filter((r) => r.suspect).length },
    };
    const payload = { display_name: name, category: cat, currency: cur, unit, tick_decimals: dec, contracts,
      continuous_contract: { format: 'continuous_front_month', label: `${root}1! Continuous Contract`, yf_symbol: `${root}=F`, tv_symbol: `${root}1!`,
        risk_symbol: null, risk_role: null, source: 'yfinance', roll_method: 'Yahoo Finance Continuous Front-Month Future',
        history, total_volume_series: tv, seasonal_history: seasonal,
        ...(contracts.length ? { settled_contract: { yf_symbol: contracts[0].yf_symbol, date: last.date } } : {}),
        data_quality: q },
      daily_oi_series: oi, calendar_spread_series: spread, cot_series: cot,
      specs: empty ? {} : { exchange: 'CME', tick: '0.01 = $10.00 per contract', contract_size: '1,000 units', expiration: 'Third-to-last business day of the delivery month',
        trading_hours: 'CME Globex: Sun-Fri 18:00-17:00 ET, daily pause 17:00-18:00 ET', source: 'CME', source_url: 'https://www.cmegroup.com/',
        expiry_rule: { kind: 'nth_last_bd_of_delivery', params: { n: 3 } } },
      roll_dates: empty ? [] : rollDates,
      // Metals, grains and Treasuries take delivery notices from the end of the month before.
      first_notice_days: /^(gold|silver|corn|zn_10y)$/.test(key)
        ? contracts.map((c) => ({ contract: c.contract_symbol, first_notice_day: `${c.month === 1 ? c.year - 1 : c.year}-${String(c.month === 1 ? 12 : c.month - 1).padStart(2, '0')}-28` }))
        : [] };
    if (!byCat.has(cat)) byCat.set(cat, {});
    byCat.get(cat)[key] = payload;
    quality.markets[key] = { display_name: name, category: cat, price: q.price, seasonal: q.seasonal, volume: q.volume,
      open_interest: { health: health(oi), latest_source: oi.length ? 'cftc_cot' : null }, cot: { health: health(cot) } };
    const sig = ['bullish', 'bearish', 'neutral'];
    const seasonalSig = empty ? null : sig[i % 3];
    const hedge = cot.length ? sig[(i + 1) % 2] : null;
    const structure = contracts.length ? (i % 2 ? 'discount' : 'premium') : null;
    const dir = (s) => (s === 'bullish' || s === 'premium' ? 1 : s === 'bearish' || s === 'discount' ? -1 : 0);
    screener.push({ key, display_name: name, category: cat, slug: slug(cat), last: contracts[0]?.last ?? null, change_pct: contracts[0]?.change_pct ?? null,
      seasonal: i % 3 === 0 ? 'bullish' : seasonalSig, cot_hedge: i % 3 === 0 && cot.length ? 'bullish' : hedge, cot_hedge_prev: cot.length ? 'bearish' : null,
      cot_label: cot.length ? 'Producer/Merchant Net' : null, cot_hedge_pos: cot.length ? 0.71 : null,
      structure: i % 3 === 0 && contracts.length ? 'premium' : structure,
      seasonal_event: empty ? null : { type: i % 2 ? 'onset' : 'offset', date: iso(addDays(today, 3 + i * 4)), direction: i % 2 ? 'bearish' : 'bullish' },
      score: 0 });
    const r = screener.at(-1);
    r.score = dir(r.seasonal) + dir(r.cot_hedge) + dir(r.structure);
    if (spread.length) {
      // 3/3 periods: an old bearish one inside the spread window, and an open one for a live 3/3.
      const active = Math.abs(r.score) === 3 ? (r.score > 0 ? 'bullish' : 'bearish') : null;
      log[key] = { active, periods: [{ direction: 'bearish', start: spread[Math.floor(spread.length / 3)].date, end: spread[Math.floor(spread.length / 2)].date },
        ...(active ? [{ direction: active, start: spread.at(-25).date, end: null }] : [])] };
      if (active) log[key].runway = { days: 19, until: iso(addDays(today, 19)), direction: active };
    }
  });

  const index = {};
  for (const cat of SIDEBAR) for (const [key, p] of Object.entries(byCat.get(cat) || {}))
    index[key] = { display_name: p.display_name, category: cat, slug: slug(cat) };
  for (const [cat, obj] of byCat) writeAtomic(path.join(ff, `data_${slug(cat)}.json`), JSON.stringify(obj));
  writeAtomic(path.join(ff, 'data_quality.json'), JSON.stringify(quality));
  writeAtomic(path.join(ff, 'screener.json'), JSON.stringify(screener));
  writeAtomic(path.join(ff, 'three_three_log.json'), JSON.stringify(log, null, 2));
  writeCotDetailFixture(ff, byCat, writeAtomic);
  writeTrackRecordFixture(ff, screener, writeAtomic);
  const config = { index, firstKey: 'wti_crude', dataDir: 'ff_data', genDate: `${MONTHS[today.getUTCMonth()]} ${String(today.getUTCDate()).padStart(2, '0')}, ${today.getUTCFullYear()}`, dataVersion: version };
  if (fx) {
    const e = (rate, display, centralBank, label, asOf) => ({ rate, display, centralBank, label, asOf });
    config.fxRates = {
      USD: e(4.375, '4.25-4.50%', 'Federal Reserve', 'Fed Funds Target Midpoint', '2024-12-18'),
      GBP: e(4.0, '4.00%', 'Bank of England', 'Bank Rate', '2025-08-07'),
      EUR: e(2.0, '2.00%', 'European Central Bank', 'Deposit Facility Rate', '2025-06-11'),
      JPY: e(0.5, '0.50%', 'Bank of Japan', 'Overnight Call Rate', '2025-01-24'),
      CHF: e(0.0, '0.00%', 'Swiss National Bank', 'Policy Rate', '2025-06-19'),
      AUD: e(3.6, '3.60%', 'Reserve Bank of Australia', 'Cash Rate Target', '2025-08-12'),
      CAD: e(2.75, '2.75%', 'Bank of Canada', 'Overnight Target', '2025-03-12'),
      NZD: e(3.0, '3.00%', 'Reserve Bank of New Zealand', 'Official Cash Rate', '2025-08-20'),
    };
  }
  writeAtomic(path.join(ff, 'config.js'), `window.__CONFIG__ = ${JSON.stringify(config)};\n`);
  return { ff, config, screenerRows: screener.length };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const out = args.find((a) => !a.startsWith('--'));
  if (!out) { console.error('usage: make_fixture.mjs <out-dir> [--no-fx] [--version V]'); process.exit(2); }
  const vi = args.indexOf('--version');
  const res = makeFixture(out, { fx: !args.includes('--no-fx'), ...(vi >= 0 ? { version: args[vi + 1] } : {}) });
  console.log(`fixture written to ${res.ff} (${res.screenerRows} markets)`);
}
