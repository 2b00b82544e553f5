#!/usr/bin/env bash
# Navigation to a drawn market view with a 14 MB category file in headless Chromium
# (tests/e2e/bench_load.mjs) against a bare page that only fetches and parses a file of the same
# size (bench/dashboard/floor.mjs), medians of several runs each, one after the other. Then the
# one-market path against the real launcher (bench/dashboard/market_payload.mjs): first candles
# against the same bare page, switching within a category against its 100 ms goal, and the size
# of the /api/market answer with and without gzip.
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

build=${1:-$root/build}
[[ -x "$build/bin/orvanta" ]] || { echo "NOTE|dashboard|$build/bin/orvanta is not built: no one-market figures"; exit 0; }
# The same 14 MB target as bench_load.mjs, so the category file is the same size as the floor's.
one=$(node bench/dashboard/market_payload.mjs --bin "$build/bin" --runs "$runs" --mb 14 2>&1) || { echo "$one" | tail -5 | sed 's/^/NOTE|dashboard|/'; exit 1; }
echo "$one"
first=$(echo "$one" | sed -n 's/^first median \([0-9]*\) ms.*/\1/p' | tail -1)
onemb=$(echo "$one" | sed -n 's/^first median .*(\([0-9.]*\) MB category file.*/\1/p' | tail -1)
switch=$(echo "$one" | sed -n 's/^switch median \([0-9]*\) ms.*/\1/p' | tail -1)
plain=$(echo "$one" | sed -n 's/^answer \([0-9]*\) bytes identity, \([0-9]*\) bytes gzip.*/\1/p' | tail -1)
packed=$(echo "$one" | sed -n 's/^answer \([0-9]*\) bytes identity, \([0-9]*\) bytes gzip.*/\2/p' | tail -1)
[[ -n "$first" && -n "$switch" && -n "$plain" && -n "$packed" ]] || { echo "NOTE|dashboard|no one-market figures in the output"; exit 1; }
echo "BENCH|dashboard|first candles of a market drawn, /api/market (${onemb:-?} MB category file)|$first|$f|ms|bare page fetching and parsing a ${mb:-14} MB category file|lower"
echo "BENCH|dashboard|switch to a market of a seen category, price chart drawn|$switch|100|ms|goal: 100 ms|lower"
echo "BENCH|dashboard|/api/market answer size, wti_crude: gzip vs identity|$(awk -v n="$packed" 'BEGIN { printf "%.1f", n / 1000 }')|$(awk -v n="$plain" 'BEGIN { printf "%.1f", n / 1000 }')|KB|the same answer without gzip|lower"
echo "NOTE|dashboard|one-market figures: launcher from the build folder, its answer cache warm after the first of $runs runs (each run a cold browser context)"
