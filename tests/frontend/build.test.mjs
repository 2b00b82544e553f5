// The frontend build (frontend/build.mjs): which tags of a page go into the bundle, and a real
// esbuild run over a small source folder: modules found through imports, stylesheets linked or
// only present in web/, pages pointing at the bundle only.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { readPage, writePage, buildFrontend, scriptTags, SCRIPT, STYLESHEET } from '../../frontend/build.mjs';

test('a page gives up its local stylesheets, module scripts, preloads and the chart script', () => {
  const cases = [
    // [head, styles, modules, charts, what stays]
    ['<link rel="stylesheet" href="web/a.css">\n<link rel="stylesheet" href="web/b.css">\n', ['web/a.css', 'web/b.css'], [], false, ''],
    ['<link rel="modulepreload" href="web/app.js">\n<script type="module" src="web/app.js"></script>\n', [], ['web/app.js'], false, ''],
    ["<script src='web/vendor/lightweight-charts.standalone.production.js'></script>\n", [], [], true, ''],
    ['<link rel="stylesheet" href="https://example.invalid/x.css">\n<link rel="icon" href="data:,">\n', [], [], false,
      '<link rel="stylesheet" href="https://example.invalid/x.css">\n<link rel="icon" href="data:,">\n'],
    ['<script>\nvar inline = 1;\n</script>\n', [], [], false, '<script>\nvar inline = 1;\n</script>\n'],
  ];
  for (const [head, styles, modules, charts, stays] of cases) {
    const p = readPage(head);
    assert.deepEqual([p.styles, p.modules, p.charts], [styles, modules, charts], head);
    assert.equal(p.text.replace(/\u0000ASSETS\u0000\n?/, ''), stays, head);
  }
  assert.throws(() => readPage('<script src="web/old.js"></script>', 'x.html'), /x\.html: classic script web\/old\.js/);
});

test('the bundle tags stand where the first asset tag stood, the stylesheet inline when given', () => {
  const page = readPage('<head>\n<script>early()</script>\n<link rel="stylesheet" href="web/a.css">\n<meta name="x">\n<script type="module" src="web/app.js"></script>\n</head>\n');
  assert.equal(writePage(page, { script: SCRIPT, stylesheet: STYLESHEET }),
    `<head>\n<script>early()</script>\n<link rel="stylesheet" href="${STYLESHEET}">\n${scriptTags(SCRIPT)}\n<meta name="x">\n</head>\n`);
  const plain = readPage('<head>\n<link rel="stylesheet" href="web/a.css">\n</head>\n');
  assert.equal(writePage(plain, { script: SCRIPT, stylesheet: STYLESHEET }), `<head>\n<link rel="stylesheet" href="${STYLESHEET}">\n</head>\n`);
  assert.equal(writePage(plain, { script: SCRIPT, stylesheet: STYLESHEET, inlineCss: 'a{content:"</style>"}\n' }),
    '<head>\n<style>a{content:"<\\/style>"}</style>\n</head>\n');
});

test('a build bundles the module graph and every stylesheet, and ships nothing else', async () => {
  const src = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-build-src-'));
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-build-out-'));
  try {
    const put = (f, text) => { fs.mkdirSync(path.dirname(path.join(src, f)), { recursive: true }); fs.writeFileSync(path.join(src, f), text); };
    put('index.html', '<!doctype html><head>\n<link rel="stylesheet" href="web/z_first.css">\n<link rel="modulepreload" href="web/main.js">\n'
      + '<script type="module" src="web/main.js"></script>\n</head><body></body>\n');
    put('loading.html', '<head>\n<link rel="stylesheet" href="web/z_first.css">\n</head>\n');
    put('web/main.js', "import { later } from './later.js';\ndocument.title = later();\n");
    put('web/later.js', "export function later() { return 'module-reached-by-import'; }\n");
    put('web/z_first.css', '.linked-first { color: red; }\n');
    put('web/a_unlinked.css', '.unlinked-second { color: blue; }\n');
    fs.mkdirSync(path.join(out, 'web'));
    fs.writeFileSync(path.join(out, 'web', 'stale.js'), 'old');
    const r = await buildFrontend({ src, out });
    assert.deepEqual(r.modules, ['web/main.js']);
    assert.deepEqual(r.styles, ['web/z_first.css', 'web/a_unlinked.css']);
    assert.deepEqual(fs.readdirSync(path.join(out, 'web')).sort(),
      ['dashboard.min.css', 'dashboard.min.css.map', 'dashboard.min.js', 'dashboard.min.js.map']);
    const js = fs.readFileSync(path.join(out, SCRIPT), 'utf8'), css = fs.readFileSync(path.join(out, STYLESHEET), 'utf8');
    assert.match(js, /module-reached-by-import/);
    assert.match(js, /sourceMappingURL=dashboard\.min\.js\.map/);
    assert.ok(css.indexOf('.linked-first') >= 0 && css.indexOf('.linked-first') < css.indexOf('.unlinked-second'), css);
    const index = fs.readFileSync(path.join(out, 'index.html'), 'utf8'), loading = fs.readFileSync(path.join(out, 'loading.html'), 'utf8');
    assert.doesNotMatch(index, /web\/(main|later)\.js|z_first\.css|<link rel="stylesheet"/);
    // The script is preloaded, then started through the page's start (or when the document is parsed).
    assert.ok(index.includes(scriptTags(SCRIPT)), index);
    assert.match(scriptTags(SCRIPT), new RegExp(`^<link rel="preload" href="${SCRIPT}" as="script">\n<script>\\(window\\.__orvantaStart \\|\\| function`));
    // The page that runs the script holds the stylesheet itself, its source map named.
    assert.match(index, /<style>[^<]*\.linked-first[^<]*\.unlinked-second[^<]*sourceMappingURL=web\/dashboard\.min\.css\.map \*\/<\/style>/);
    assert.match(loading, new RegExp(`<link rel="stylesheet" href="${STYLESHEET}">`));
    assert.doesNotMatch(loading, /<script/);
    const map = JSON.parse(fs.readFileSync(path.join(out, `${SCRIPT}.map`), 'utf8'));
    assert.ok(map.sources.some((s) => s.endsWith('web/later.js')) && map.sourcesContent.every((c) => typeof c === 'string'), 'source map with the sources inside');
  } finally {
    fs.rmSync(src, { recursive: true, force: true });
    fs.rmSync(out, { recursive: true, force: true });
  }
});
