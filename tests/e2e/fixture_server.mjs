// A tiny static server for the dashboard with a stand-in of the launcher's JSON API, used when
// the real orvanta/orvanta-sim binaries are not built. It serves <root> (index.html, web/,
// ff_data/) on 127.0.0.1 and answers the API routes the page uses. A refresh rewrites config.js
// with a new dataVersion after a few progress steps, as the generator would.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { makeFixture } from './make_fixture.mjs';

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.json': 'application/json; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png' };

export function startFixtureServer(root, { fx = true } = {}) {
  let accepted = false;
  let progress = null;
  let total = 0;
  const index = () => { try { return JSON.parse(fs.readFileSync(path.join(root, 'ff_data', 'config.js'), 'utf8').replace(/^window\.__CONFIG__ = /, '').replace(/;\s*$/, '')); } catch { return { index: {} }; } };
  const json = (res, status, body) => { res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store' }); res.end(JSON.stringify(body)); };

  function contractHistory(symbol) {
    const out = [];
    let px = 50 + (symbol.charCodeAt(0) % 40);
    const start = Date.UTC(2025, 8, 1);
    for (let i = 0, d = start; i < 250; d += 86400000) {
      const wd = new Date(d).getUTCDay();
      if (wd === 0 || wd === 6) continue;
      const o = px, c = px * (1 + Math.sin(i / 9) * 0.01);
      out.push({ date: new Date(d).toISOString().slice(0, 10), open: +o.toFixed(4), high: +(Math.max(o, c) * 1.004).toFixed(4), low: +(Math.min(o, c) * 0.996).toFixed(4), close: +c.toFixed(4), volume: 1000 + i * 10 });
      px = c; i++;
    }
    return out;
  }

  // GET /api/delivery-seasonal: the fixture's archive holds alternate delivery months only (F H K N
  // U X); each of those has contracts delivered from 2019 on, with weekday closes from two months
  // before the contract year until ten days before its delivery month ends or today, whichever
  // is first. The other months, and markets without data, have no bars.
  function deliverySeasonal(market, letter) {
    const CODES = 'FGHJKMNQUVXZ';
    const m = CODES.indexOf(letter) + 1;
    const years = [];
    const entry = index().index && index().index[market];
    if (m % 2 === 0 || !entry || market === 'coffee') return { market, month: letter, years };
    const today = Date.now();
    for (let y = 2019; y <= new Date(today).getUTCFullYear() + 1; y++) {
      const from = Date.UTC(m === 12 ? y : y - 1, m === 12 ? 0 : m, 1) - 60 * 86400000;
      const to = Math.min(Date.UTC(y, m, 0) - 10 * 86400000, today - 86400000);
      const dates = [], closes = [];
      for (let t = from, i = 0; t <= to; t += 86400000) {
        const wd = new Date(t).getUTCDay();
        if (wd === 0 || wd === 6) continue;
        dates.push(new Date(t).toISOString().slice(0, 10));
        closes.push(+(100 + (y - 2019) * 3 + 8 * Math.sin(i / 40) + (i % 7) * 0.3).toFixed(4));
        i++;
      }
      if (dates.length) years.push({ year: y, contract: `XX${letter}${String(y).slice(2)}`, delivery_month: `${y}-${String(m).padStart(2, '0')}`, dates, closes });
    }
    return { market, month: letter, years };
  }

  // GET /api/market?key=K[&part=chart|panels|head] as the launcher answers it: the market's member of
  // its category file with the data version, gzip when accepted; 404 with an error for an
  // unknown key or file.
  const categories = new Map();
  function market(req, res, key) {
    const cfg = index();
    const entry = key && cfg.index && cfg.index[key];
    if (!entry) return json(res, 404, { error: `unknown market: ${key || ''}` });
    const file = path.join(root, 'ff_data', `data_${entry.slug}.json`);
    let st;
    try { st = fs.statSync(file); } catch { return json(res, 404, { error: `data file missing: ff_data/data_${entry.slug}.json` }); }
    let cat = categories.get(file);
    if (!cat || cat.mtimeMs !== st.mtimeMs || cat.size !== st.size) {
      cat = { mtimeMs: st.mtimeMs, size: st.size, data: JSON.parse(fs.readFileSync(file, 'utf8')) };
      categories.set(file, cat);
    }
    if (!cat.data[key]) return json(res, 404, { error: `unknown market: ${key}` });
    // part=chart: all but the heavy series; part=panels: only those; part=head: the chart part
    // with the price history and summed volume cut to their last 320 rows.
    const part = (new URL(req.url, 'http://127.0.0.1').searchParams.get('part') || '').trim();
    if (part && !['chart', 'panels', 'head'].includes(part)) return json(res, 400, { error: 'part must be chart, panels or head' });
    const heavy = ['daily_oi_series', 'calendar_spread_series', 'cot_series'];
    let m = cat.data[key];
    if (part) {
      const out = {};
      for (const [k, v] of Object.entries(m)) {
        if (k === 'continuous_contract') {
          out[k] = Object.fromEntries(Object.entries(v).filter(([f]) => (f === 'seasonal_history') === (part === 'panels'))
            .map(([f, x]) => [f, part === 'head' && ['history', 'total_volume_series'].includes(f) && Array.isArray(x) ? x.slice(-320) : x]));
        } else if (heavy.includes(k) === (part === 'panels')) out[k] = v;
      }
      m = out;
    }
    const body = Buffer.from(JSON.stringify({ key, dataVersion: cfg.dataVersion, market: m }));
    const gzip = /\bgzip\b/.test(req.headers['accept-encoding'] || '');
    res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Cache-Control': 'no-store', Vary: 'Accept-Encoding', ...(gzip ? { 'Content-Encoding': 'gzip' } : {}) });
    return res.end(gzip ? zlib.gzipSync(body) : body);
  }

  function runRefresh() {
    total = Object.keys(index().index).length;
    progress = { state: 'running', trigger: 'manual', total: null, done: 0, current: null, category: null, started_at: '2026-09-14T18:00:00', finished_at: null, latest_eod: null, data_version: null, error: null };
    let step = 0;
    const tick = setInterval(() => {
      step++;
      progress.total = total;
      progress.done = Math.min(total, step * 3);
      progress.current = 'Gold'; progress.category = 'Metals';
      if (progress.done >= total) {
        clearInterval(tick);
        const version = `202609141${String(step).padStart(2, '0')}${String(Date.now() % 10000).padStart(4, '0')}`.slice(0, 14);
        makeFixture(root, { fx, version });
        Object.assign(progress, { state: 'done', done: total, current: null, category: null, finished_at: '2026-09-14T18:01:00', latest_eod: 'Sep 11, 2026', data_version: version });
      }
    }, 400);
  }

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const p = url.pathname;
    if (p.startsWith('/api/')) {
      if (req.method === 'POST' && p === '/api/refresh') {
        if (progress && progress.state === 'running') return json(res, 200, { running: true, already: true });
        runRefresh(); return json(res, 200, { running: true, started: true });
      }
      if (req.method === 'POST' && p === '/api/risk-notice-ack') { accepted = true; return json(res, 200, { accepted: true, version: 1, accepted_at: '2026-09-14T18:00:00' }); }
      if (req.method === 'POST') return json(res, 404, { error: 'not found' });
      if (p === '/api/refresh-status') return json(res, 200, progress ? { ...progress, running: progress.state === 'running' } : { state: 'idle', running: false });
      if (p === '/api/version') return json(res, 200, { version: '1.3.1', build: 'source', runtime: '20.0.0', platform: 'Linux', packaging: null });
      if (p === '/api/risk-notice') return json(res, 200, { accepted, version: 1, accepted_at: accepted ? '2026-09-14T18:00:00' : null });
      if (p === '/api/settled-eod') return json(res, 200, { settled_eod: '2026-09-11', settle_ready_et: '17:30' });
      if (p === '/api/market') return market(req, res, (url.searchParams.get('key') || '').trim());
      // The fixture has no archive: the term-structure routes answer as the launcher does then.
      if (p === '/api/curve') return json(res, 200, { market: url.searchParams.get('market'), date: null, requested_date: null, first_date: null, last_date: null, shape: null, contracts: [] });
      if (p === '/api/delivery-seasonal') {
        const letter = url.searchParams.get('month') || '';
        if (!/^[FGHJKMNQUVXZ]$/.test(letter)) return json(res, 400, { error: `month must be one delivery-month letter (F G H J K M N Q U V X Z): ${letter}` });
        return json(res, 200, deliverySeasonal(url.searchParams.get('market'), letter));
      }
      if (p === '/api/market-contracts') return json(res, 200, { market: url.searchParams.get('market'), first_date: null, last_date: null, contracts: [] });
      if (p === '/api/continuous') {
        const q = (k, d) => url.searchParams.get(k) || d;
        return json(res, 200, { market: q('market', ''), rule: q('rule', 'calendar'), adjust: q('adjust', 'ratio'), depth: Number(q('depth', '1')),
          rules: {}, sessions_before: 5, counts_from: 'last trade', contract_start: null,
          bars: { date: [], open: [], high: [], low: [], close: [], contract_close: [], contract_volume: [], contract: [], source: [] }, rolls: [], segments: [] });
      }
      if (p === '/api/contract-history') {
        const symbol = (url.searchParams.get('symbol') || '').trim();
        if (!/^[A-Za-z0-9_.=-]{2,32}$/.test(symbol)) return json(res, 400, { error: 'Ungueltiges Symbol' });
        return json(res, 200, { symbol, period: '5y', source: 'yfinance', contract_type: 'single_expiry_month', history: contractHistory(symbol), settled_through: '2026-09-11', fetched_at: Date.now() / 1000 });
      }
      if (p === '/api/live-quote') {
        const syms = (url.searchParams.get('symbols') || '').split(',').map((s) => s.trim()).filter((s) => /^[A-Za-z0-9_.=-]{2,32}$/.test(s)).slice(0, 96);
        return json(res, 200, { quotes: Object.fromEntries(syms.map((s) => [s, { day: null, price: null, open: null, high: null, low: null, state: null }])) });
      }
    }
    const file = path.join(root, path.normalize(decodeURIComponent(p)).replace(/^([/\\]*\.\.)+/, ''));
    let target = file;
    try { if (fs.statSync(target).isDirectory()) target = path.join(target, 'index.html'); } catch { /* 404 below */ }
    if (!target.startsWith(root)) { res.writeHead(403); return res.end(); }
    fs.readFile(target, (err, buf) => {
      if (err) { res.writeHead(404, { 'Content-Type': 'text/plain' }); return res.end('not found'); }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(target)] || 'application/octet-stream', 'Cache-Control': 'no-cache' });
      res.end(req.method === 'HEAD' ? undefined : buf);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, url: `http://127.0.0.1:${server.address().port}/` })));
}
