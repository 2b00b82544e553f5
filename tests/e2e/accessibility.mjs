// WCAG 2.1 AA in the browser: axe-core, injected into the page, audits the market view, the
// Screener and the Currencies view and fails on any serious or critical violation; a keyboard-only
// walk (Tab to a market in the sidebar, Enter opens it, Tab into a chart panel's buttons) proves
// the page is operable without a mouse, with a visible focus ring on what has the focus; and the
// wide tables (COT groups, curve, screener) stay inside their cards at four widths.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(HERE, '..', '..', 'frontend', 'package.json'));
const AXE_SOURCE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const WCAG_AA = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

// The serious and critical violations of the page as it stands, one line each.
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: AXE_SOURCE });
  const result = await page.evaluate(async (tags) => {
    // The chart library draws on canvases and keeps them out of the accessibility tree; the
    // panel around them carries the name.
    const r = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
      nodes: v.nodes.slice(0, 4).map((n) => `${n.target.join(' ')}${n.failureSummary ? ` (${n.failureSummary.split('\n').slice(1, 2).join('').trim()})` : ''}`),
      count: v.nodes.length }));
  }, WCAG_AA);
  return result.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} [${v.impact}] ${v.help}: ${v.count} × ${v.nodes.join(' ; ')}`);
}

// The focused element's outline or box-shadow: something a sighted keyboard user can see.
async function focusRing(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return null;
    const s = getComputedStyle(a);
    const outline = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 1;
    const shadow = s.boxShadow && s.boxShadow !== 'none';
    return { tag: a.tagName.toLowerCase(), id: a.id, cls: a.className, text: (a.getAttribute('aria-label') || a.textContent || '').trim().slice(0, 40), visible: outline || shadow };
  });
}

// Presses Tab until the focus is on an element matching `selector` (inside `within` when given);
// the number of presses, or -1.
async function tabTo(page, selector, within = null, limit = 200) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    const on = await page.evaluate(([sel, inside]) => {
      const a = document.activeElement;
      return !!a && a.matches(sel) && (!inside || !!a.closest(inside));
    }, [selector, within]);
    if (on) return i + 1;
  }
  return -1;
}

export async function checkAccessibility(page, { cfg, check, log, openMarket, out, setStep }) {
  const keys = Object.keys(cfg.index);
  const views = [
    ['market', async () => openMarket(page, keys[0], cfg.dataVersion)],
    ['screener', async () => { await page.evaluate(() => { location.hash = '#/screener'; }); await page.waitForSelector('#view[data-ready^="screener:"]'); }],
    ['currencies', async () => { await page.evaluate(() => { location.hash = '#/fx'; }); await page.waitForSelector('#view[data-ready^="fx:"]'); }],
  ];
  await page.setViewportSize({ width: 1440, height: 900 });
  for (const [name, open] of views) {
    setStep(`a11y-${name}`);
    await open();
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const found = await axeViolations(page);
    check(found.length === 0, `WCAG 2.1 AA, ${name} view:\n      ${found.join('\n      ')}`);
    log(`axe-core on the ${name} view: ${found.length} serious or critical violations`);
    if (name !== 'market') continue;
    // Every chart that draws something is named by its panel's title and its last value.
    const unnamed = await page.$$eval('#view .chart-panel', (panels) => panels
      .filter((p) => Number(p.dataset.points) > 0 && p.offsetParent)
      .map((p) => ({ id: p.id, title: p.querySelector('.panel-head h3').textContent, label: p.querySelector('.chart-box').getAttribute('aria-label') || '' }))
      .filter((x) => !x.label.startsWith(`${x.title}: `) || !/last value -?[\d,.]+/.test(x.label)));
    check(unnamed.length === 0, `charts without a text alternative: ${JSON.stringify(unnamed.slice(0, 4))}`);
  }

  // Keyboard only: from the top of the page, Tab reaches a market link of the sidebar (opening its
  // category with Enter when it is folded), Enter opens the market, and Tab reaches the buttons
  // of a chart panel; each stop shows a focus ring.
  setStep('a11y-keyboard');
  await openMarket(page, keys[0], cfg.dataVersion);
  const target = keys.find((k) => cfg.index[k].category !== cfg.index[keys[0]].category) || keys[1];
  const ringAt = async (what) => {
    const ring = await focusRing(page);
    check(ring && ring.visible, `no visible focus ring on ${what}: ${JSON.stringify(ring)}`);
  };
  await page.evaluate(() => { document.activeElement && document.activeElement.blur && document.activeElement.blur(); });
  const head = `#market-nav .cat-head[data-cat="${cfg.index[target].category}"]`;
  if ((await page.getAttribute(head, 'aria-expanded')) !== 'true') {
    if (check(await tabTo(page, head) > 0, `Tab does not reach the sidebar category of ${target}`)) {
      await ringAt('a sidebar category');
      await page.keyboard.press('Enter');
      check((await page.getAttribute(head, 'aria-expanded')) === 'true', 'Enter does not open a sidebar category');
    }
  }
  const link = `#market-nav .mkt-link[data-key="${target}"]`;
  if (check(await tabTo(page, link) > 0, `Tab does not reach the sidebar link of ${target}`)) {
    await ringAt('a sidebar link');
    await page.keyboard.press('Enter');
    await page.waitForSelector(`#view[data-ready="m:${target}:${cfg.dataVersion}"]`, { timeout: 15000 });
    const panelButton = 'button, [role="button"], [role="tab"]';
    if (check(await tabTo(page, panelButton, '#view .chart-panel') > 0, 'Tab does not reach the buttons of a chart panel after opening a market'))
      await ringAt("a chart panel's button");
  }
  await page.screenshot({ path: path.join(out, 'a11y-keyboard.png') });
}

// Tables that must stay inside their cards: the element's right edge within its card, or the
// table scrolling inside a region of the card (which then must be reachable by keyboard).
export async function tablesInCards(page, selectors) {
  return page.evaluate((sels) => {
    const out = [];
    for (const sel of sels) {
      for (const table of document.querySelectorAll(sel)) {
        if (!table.offsetParent) continue;
        const card = table.closest('.card, section, .panel') || table.parentElement;
        const cr = card.getBoundingClientRect();
        let box = table.parentElement;
        let scrolls = false;
        while (box && box !== card.parentElement) {
          const s = getComputedStyle(box);
          if ((s.overflowX === 'auto' || s.overflowX === 'scroll') && box.scrollWidth > box.clientWidth + 1) { scrolls = true; break; }
          if (box === card) break;
          box = box.parentElement;
        }
        if (scrolls) {
          const b = box.getBoundingClientRect();
          if (b.right > cr.right + 1) out.push(`${sel}: its scroll region ends at ${Math.round(b.right)} beyond its card (${Math.round(cr.right)})`);
          if (box.tabIndex < 0 && !box.querySelector('a, button, input, select, [tabindex]')) out.push(`${sel}: its scroll region cannot be reached by keyboard`);
          continue;
        }
        const r = table.getBoundingClientRect();
        if (r.right > cr.right + 1) out.push(`${sel}: ends at ${Math.round(r.right)} beyond its card (${Math.round(cr.right)})`);
        if (r.right > window.innerWidth + 1) out.push(`${sel}: ends at ${Math.round(r.right)} beyond the window (${window.innerWidth})`);
      }
    }
    return out;
  }, selectors);
}

// The COT groups, curve, contract board and screener tables at 1440, 1280, 800 and 390 px.
export async function checkTableWidths(page, { cfg, check, openMarket, out, setStep, marketKey }) {
  for (const width of [1440, 1280, 800, 390]) {
    setStep(`table-widths-${width}`);
    await page.setViewportSize({ width, height: 900 });
    await openMarket(page, marketKey, cfg.dataVersion);
    await page.waitForSelector('#cot-groups .cot-table', { timeout: 15000 }).catch(() => {});
    await page.waitForSelector('.curve-table-wrap table', { timeout: 15000 }).catch(() => {});
    const market = await tablesInCards(page, ['#cot-groups .cot-table', '.curve-table-wrap table', '#board-card table']);
    check(market.length === 0, `${marketKey} at ${width} px: ${market.join(' | ')}`);
    if (width === 1440) {
      // On a wide screen the COT groups table shows its last column without scrolling.
      const cut = await page.$eval('#cot-groups .cot-table-wrap', (w) => w.scrollWidth - w.clientWidth).catch(() => 0);
      check(cut <= 1, `the COT groups table needs ${cut} px more than its card at 1440 px`);
    }
    await page.screenshot({ path: path.join(out, `table-widths-${width}-market.png`), fullPage: true });
    await page.evaluate(() => { location.hash = '#/screener'; });
    await page.waitForSelector('#view[data-ready^="screener:"]');
    const screener = await tablesInCards(page, ['#screener-table']);
    check(screener.length === 0, `screener at ${width} px: ${screener.join(' | ')}`);
  }
  await page.setViewportSize({ width: 1440, height: 900 });
}
