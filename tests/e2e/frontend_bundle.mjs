// The frontend as the build serves it (frontend/build.mjs: the pages with the one script and the
// one stylesheet), bundled once per process from the current sources, so the browser tests and
// the benchmarks always run what a build of this tree ships.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildFrontend } from '../../frontend/build.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
let built = null;

// The folder holding the bundled pages and web/ (removed when the process exits).
export function bundledFrontend() {
  if (!built) {
    built = (async () => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvanta-frontend-'));
      process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
      await buildFrontend({ src: path.join(REPO, 'frontend'), out: dir });
      return dir;
    })();
  }
  return built;
}

// Copies the bundled pages and web/ into `dst` (bundledFrontend() must have finished).
export function copyFrontend(from, dst) {
  fs.mkdirSync(dst, { recursive: true });
  for (const name of fs.readdirSync(from)) fs.cpSync(path.join(from, name), path.join(dst, name), { recursive: true });
}
