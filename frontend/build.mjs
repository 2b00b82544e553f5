// The served frontend: every page of the source folder with its local scripts and stylesheets
// replaced by one minified script and one stylesheet (with source maps), the chart library
// inside the script. The source pages and modules stay as they are for development and for the
// node tests; the output folder receives the pages and web/ with the bundle only.
//
//   node frontend/build.mjs --out <application folder> [--src <frontend folder>]
//
// What goes into the bundle is read from the pages themselves, so a module or stylesheet added
// to the frontend needs no change here:
//  - the script: the ES-module graph of the pages' <script type="module" src="web/…"> entries,
//    in page order; the chart library the page loads as a classic script comes from npm and is
//    set up as the same global (window.LightweightCharts) before the first module runs;
//  - the stylesheet: the pages' <link rel="stylesheet" href="web/…"> in page order, then any
//    other web/*.css by name.
// Module preloads of source modules go; the bundle tags take the place of the first tag removed.
// The page that runs the script (index.html) holds the stylesheet inline, so that its first paint
// and its script wait for no second file; the other pages link web/dashboard.min.css.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));

export const SCRIPT = 'web/dashboard.min.js';
export const STYLESHEET = 'web/dashboard.min.css';
// The classic script of the chart library in the source pages and the npm module that stands in.
const CHART_SCRIPT = 'web/vendor/lightweight-charts.standalone.production.js';
const CHART_MODULE = 'lightweight-charts';

const attr = (tag, name) => {
  const m = new RegExp(`\\s${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)'|([^\\s>]+))`, 'i').exec(tag);
  return m ? (m[1] ?? m[2] ?? m[3]) : null;
};
const isLocal = (url) => !!url && url.startsWith('web/');

// One page's asset tags: what it links and loads from web/, and its text without those tags
// (a marker where the first one stood).
export function readPage(html, name = 'page') {
  const styles = [], modules = [];
  let charts = false, marked = false;
  // A tag alone on its line goes with its line.
  const text = html.replace(/([ \t]*)(<link\b[^>]*>|<script\b[^>]*>\s*<\/script>)([ \t]*\r?\n)?/gi, (whole, lead, tag, end) => {
    const mark = () => (marked ? (end ? '' : lead) : ((marked = true), `${lead}\u0000ASSETS\u0000${end || ''}`));
    const keep = () => whole;
    return classify(tag, mark, keep);
  });
  return { text, styles, modules, charts };

  function classify(tag, mark, keep) {
    if (/^<link/i.test(tag)) {
      const rel = (attr(tag, 'rel') || '').toLowerCase(), href = attr(tag, 'href');
      if (!isLocal(href)) return keep();
      if (rel === 'stylesheet') { styles.push(href); return mark(); }
      if (rel === 'modulepreload' || rel === 'preload') return mark();
      return keep();
    }
    const src = attr(tag, 'src');
    if (!isLocal(src)) return keep();
    if ((attr(tag, 'type') || '').toLowerCase() === 'module') { modules.push(src); return mark(); }
    if (src === CHART_SCRIPT) { charts = true; return mark(); }
    throw new Error(`${name}: classic script ${src} cannot go into the bundle (make it a module)`);
  }
}

// The tags that load the script: fetched at once (preload), run when the page's start lets it
// (index.html's __orvantaStart, after the first candles), else as soon as the document is parsed.
export function scriptTags(script) {
  return `<link rel="preload" href="${script}" as="script">\n<script>(window.__orvantaStart || function (s) { `
    + "var go = function () { var e = document.createElement('script'); e.src = s; document.head.appendChild(e); }; "
    + `if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', go); else go(); })(${JSON.stringify(script)});</script>`;
}

// The page with the bundle tags in place of its asset tags. With `inlineCss` (the stylesheet's
// text) the page holds its styles itself: one connection fewer before the first paint, and a
// script that need not wait for a stylesheet to arrive.
export function writePage(page, { script, stylesheet, inlineCss = null }) {
  const tags = [];
  if (page.styles.length && inlineCss !== null) tags.push(`<style>${inlineCss.replace(/<\/style/gi, '<\\/style').replace(/\n$/, '')}</style>`);
  else if (page.styles.length) tags.push(`<link rel="stylesheet" href="${stylesheet}">`);
  if (page.modules.length) tags.push(scriptTags(script));
  return page.text.replace('\u0000ASSETS\u0000', tags.join('\n'));
}

function stylesheetsOf(src, pages) {
  const linked = [];
  for (const p of pages) for (const s of p.styles) if (!linked.includes(s)) linked.push(s);
  const rest = fs.readdirSync(path.join(src, 'web')).filter((f) => f.endsWith('.css')).map((f) => `web/${f}`)
    .filter((f) => !linked.includes(f)).sort();
  return [...linked, ...rest];
}

// Builds the bundle of `src` into `out` (its pages and web/). Returns what was written.
export async function buildFrontend({ src = HERE, out, minify = true } = {}) {
  if (!out) throw new Error('no output folder');
  // The bundler and the chart library come from this folder's npm install.
  const esbuild = createRequire(import.meta.url)('esbuild');
  const names = fs.readdirSync(src).filter((f) => f.endsWith('.html')).sort();
  const pages = names.map((n) => ({ name: n, ...readPage(fs.readFileSync(path.join(src, n), 'utf8'), n) }));
  const withModules = pages.filter((p) => p.modules.length);
  if (withModules.length > 1) throw new Error(`only one page may load modules: ${withModules.map((p) => p.name).join(', ')}`);
  const entry = withModules[0];

  const web = path.join(out, 'web');
  fs.rmSync(web, { recursive: true, force: true });
  fs.mkdirSync(web, { recursive: true });
  const common = { bundle: true, minify, sourcemap: 'linked', sourcesContent: true, legalComments: 'eof', logLevel: 'warning', absWorkingDir: src,
    nodePaths: [path.join(HERE, 'node_modules')] };

  const styles = stylesheetsOf(src, pages);
  if (styles.length) {
    await esbuild.build({ ...common, stdin: { contents: styles.map((s) => `@import "./${s}";`).join('\n'), resolveDir: src, sourcefile: 'stylesheets.css', loader: 'css' },
      outfile: path.join(out, STYLESHEET) });
  }
  if (entry) {
    // The chart library becomes the global the modules expect before the first of them runs.
    const lines = [entry.charts ? 'import "orvanta:chart-global";' : '', ...entry.modules.map((m) => `import "./${m}";`)];
    const chartGlobal = {
      name: 'chart-global',
      setup(b) {
        b.onResolve({ filter: /^orvanta:chart-global$/ }, () => ({ path: 'chart-global', namespace: 'orvanta' }));
        b.onLoad({ filter: /.*/, namespace: 'orvanta' }, () => ({ resolveDir: src, loader: 'js',
          contents: `import * as LightweightCharts from '${CHART_MODULE}';\nwindow.LightweightCharts = LightweightCharts;\n` }));
      },
    };
    await esbuild.build({ ...common, stdin: { contents: lines.join('\n'), resolveDir: src, sourcefile: 'entry.js', loader: 'js' },
      format: 'iife', target: 'es2020', conditions: ['production'], plugins: [chartGlobal], outfile: path.join(out, SCRIPT) });
  }
  // The page that runs the script (the dashboard) carries the stylesheet inline; the others link it.
  const css = styles.length ? fs.readFileSync(path.join(out, STYLESHEET), 'utf8').replace(/\/\*# sourceMappingURL=\S+ \*\/\s*$/, `/*# sourceMappingURL=${STYLESHEET}.map */`) : null;
  for (const p of pages) fs.writeFileSync(path.join(out, p.name), writePage(p, { script: SCRIPT, stylesheet: STYLESHEET, inlineCss: p.modules.length ? css : null }));
  return { pages: names, styles, modules: entry ? entry.modules : [], charts: !!(entry && entry.charts) };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const opt = (n) => { const i = args.indexOf(n); return i >= 0 ? args[i + 1] : undefined; };
  const out = opt('--out');
  if (!out) { console.error('usage: node build.mjs --out <application folder> [--src <frontend folder>]'); process.exit(2); }
  buildFrontend({ src: path.resolve(opt('--src') || HERE), out: path.resolve(out) })
    .then((r) => console.log(`bundled ${r.modules.join(', ')} and ${r.styles.length} stylesheets into ${out}`))
    .catch((e) => { console.error(e.message); process.exit(1); });
}
