#!/usr/bin/env bash
# Navigation to a drawn market view with a 14 MB category file in headless Chromium
# (tests/e2e/bench_load.mjs) against a bare page that only fetches and parses a file of the same
# size (bench/dashboard/floor.mjs), medians of several runs each, one after the other.
# Usage: bench/dashboard/run.sh [build-folder] [runs]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${2:-5}
cd "$root"
command -v node >/dev/null || { echo "NOTE|dashboard|node is not installed"; exit 0; }
[[ -x /usr/bin/chromium ]] || { echo "NOTE|dashboard|chromium is not installed"; exit 0; }
[[ -f frontend/node_modules/playwright-core/package.json ]] || { echo "NOTE|dashboard|frontend packages are not installed"; exit 0; }
view=$(node tests/e2e/bench_load.mjs --runs "$runs" --mb 14 2>&1) || { echo "$view" | tail -5 | sed 's/^/NOTE|dashboard|/'; exit 1; }
mb=$(echo "$view" | sed -n 's/.*, \([0-9.]*\) MB category file.*/\1/p' | tail -1)
floor=$(node bench/dashboard/floor.mjs --runs "$runs" --mb "${mb:-14}" 2>&1) || { echo "$floor" | tail -5 | sed 's/^/NOTE|dashboard|/'; exit 1; }
echo "$view"
echo "$floor"
v=$(echo "$view" | sed -n 's/.*: median \([0-9]*\) ms.*/\1/p' | tail -1)
f=$(echo "$floor" | sed -n 's/^floor median \([0-9]*\) ms.*/\1/p' | tail -1)
[[ -n "$v" && -n "$f" ]] || { echo "NOTE|dashboard|no median in the output"; exit 1; }
echo "BENCH|dashboard|navigation to a drawn market view (${mb:-14} MB category file)|$v|$f|ms|bare page fetching and parsing a file of the same size|lower"
