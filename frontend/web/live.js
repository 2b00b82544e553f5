// Live overlay poller: asks /api/live-quote for the symbols of the visible market, hands each
// quote to its listener, and backs off by the server's retry_after while the live path cools down.
// Live values are display-only and never stored.
import { api, ApiError } from './core.js';

const INTERVAL_MS = 20000;
const MAX_BACKOFF_MS = 300000;

export class LivePoller {
  constructor({ onStatus } = {}) {
    this.targets = new Map();   // symbol -> listener
    this.timer = null;
    this.onStatus = onStatus || (() => {});
    this.disabled = false;      // no live API behind this server
    this.failures = 0;
    this.generation = 0;
    document.addEventListener('visibilitychange', () => { if (!document.hidden && this.targets.size) this.schedule(500); });
  }
  set(targets) {
    this.targets = new Map(targets.filter((t) => t.symbol).map((t) => [t.symbol, t.onQuote]));
    this.generation++;
    this.failures = 0;
    if (this.targets.size && !this.disabled) this.schedule(300); else this.stop();
  }
  stop() { clearTimeout(this.timer); this.timer = null; }
  schedule(ms) { this.stop(); this.timer = setTimeout(() => this.poll(), ms); }
  async poll() {
    if (!this.targets.size || this.disabled) return;
    if (document.hidden) { this.schedule(INTERVAL_MS); return; }
    const gen = this.generation;
    const symbols = [...this.targets.keys()].slice(0, 96);
    const q = `live-quote?symbols=${encodeURIComponent(symbols.join(','))}`;
    let body = null, wait = INTERVAL_MS;
    try {
      body = await api(q);
      this.failures = 0;
      this.onStatus({ state: 'live' });
    } catch (e) {
      if (e instanceof ApiError && e.status === 429) {
        const ra = Number(e.body && e.body.retry_after);
        wait = Math.min(MAX_BACKOFF_MS, Math.max(1000, (Number.isFinite(ra) && ra > 0 ? ra : 60) * 1000));
        body = e.body;   // a 429 still carries the last known quotes
        this.onStatus({ state: 'cooldown', retryAfter: Math.round(wait / 1000) });
      } else if (e instanceof ApiError && e.status === 404) {
        this.disabled = true;
        this.onStatus({ state: 'off' });
        return;
      } else {
        this.failures++;
        wait = Math.min(MAX_BACKOFF_MS, INTERVAL_MS * 2 ** Math.min(this.failures, 4));
        this.onStatus({ state: 'error', message: e.message });
      }
    }
    if (gen !== this.generation) return;   // the market changed while we waited
    const quotes = body && body.quotes && typeof body.quotes === 'object' ? body.quotes : {};
    for (const [sym, fn] of this.targets) {
      const v = quotes[sym];
      if (v && typeof v === 'object') { try { fn(v); } catch (err) { console.warn('live overlay', err); } }
    }
    this.schedule(wait);
  }
}
