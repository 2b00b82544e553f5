// What the data set the page shows says about itself, from data_quality.json:
//  - a banner when its refresh got no fresh Yahoo data (no network, DNS failure, every request
//    refused): the page shows the stored data, through the newest stored session;
//  - an empty state with a Refresh button instead of empty charts when there is no stored data
//    at all (a first run without network);
//  - a "simulated data" badge on data written against the local simulator.
// It follows the data set app.js shows (body[data-version]) and touches only its own elements.
import { el, $, obj, loadSideFile } from './core.js';

// The outage flag of a quality report: { cause, storedThrough } or null.
export function outageOf(quality) {
  const o = obj(obj(quality).refresh_outage);
  if (!Object.keys(o).length) return null;
  const through = typeof o.stored_through === 'string' && /^\d{4}-\d{2}-\d{2}/.test(o.stored_through) ? o.stored_through.slice(0, 10) : null;
  return { cause: typeof o.cause === 'string' && o.cause ? o.cause : 'unknown cause', storedThrough: through };
}

export function bannerText(outage) {
  return `data not refreshed — showing stored data through ${outage.storedThrough}`;
}

function showBanner(outage) {
  let bar = document.getElementById('data-status');
  if (!outage || !outage.storedThrough) { if (bar) bar.remove(); document.body.classList.remove('has-data-status'); return; }
  if (!bar) {
    bar = el('div', { id: 'data-status', class: 'data-status', role: 'status' });
    document.querySelector('.topbar').after(bar);
  }
  bar.replaceChildren(el('strong', { text: bannerText(outage) }), el('span', { class: 'reason', text: ` · reason: ${outage.cause}` }));
  bar.title = `The last refresh got no fresh Yahoo data: ${outage.cause}`;
  document.body.classList.add('has-data-status');
}

function showEmptyState(outage) {
  const view = $('#view');
  let box = document.getElementById('data-empty');
  const empty = outage && !outage.storedThrough;
  if (!empty) { if (box) box.remove(); view.hidden = false; return; }
  if (!box) {
    box = el('section', { id: 'data-empty', class: 'data-empty', role: 'status' });
    view.after(box);
  }
  const refresh = el('button', { class: 'btn primary', id: 'data-empty-refresh', text: '⟳ Refresh',
    onclick: () => { const b = $('#refresh-btn'); if (b && !b.disabled) b.click(); } });
  box.replaceChildren(
    el('h1', { text: 'No market data yet' }),
    el('p', { text: `The first refresh could not get any data from Yahoo: ${outage.cause}.` }),
    el('p', { class: 'muted', text: 'Nothing is stored yet, so there is nothing to chart. Check the internet connection, then refresh.' }),
    el('p', { class: 'muted', id: 'data-empty-demo' }, 'For a first look without network, run ', el('code', { text: 'make demo' }),
      ' in the source folder: the whole dashboard on the local simulator.'),
    refresh);
  view.hidden = true;
}

function showBadge(simulated) {
  let badge = document.getElementById('simulated-badge');
  if (!simulated) { if (badge) badge.remove(); return; }
  if (!badge) {
    badge = el('span', { id: 'simulated-badge', class: 'simulated-badge', text: 'simulated data',
      title: 'These prices come from the local simulator (make demo), not from the markets.' });
    document.querySelector('.topbar .brand').after(badge);
  }
}

let shown = null;
async function update() {
  const version = document.body.dataset.version;
  if (!version || version === shown) return;
  shown = version;
  const quality = obj(await loadSideFile('data_quality.json', version, {}));
  if (document.body.dataset.version !== version) return;  // a newer data set arrived meanwhile
  const outage = outageOf(quality);
  showBanner(outage);
  showEmptyState(outage);
  showBadge(quality.simulated === true);
}

new MutationObserver(update).observe(document.body, { attributes: true, attributeFilter: ['data-version'] });
update();
