#!/usr/bin/env bash
# Navigation to a drawn market view with a 14 MB category file in headless Chromium
# (tests/e2e/bench_load.mjs) against a bare page that only fetches and parses a file of the same
# size (bench/dashboard/floor.mjs), medians of several runs each, one after the other. Then the
# one-market path against the real launcher (bench/dashboard/market_payload.mjs), with the bundled
# frontend, while a build runs beside it (two compile loops of one of our heaviest translation
# units, as a 2-core machine sees during development; DASHBOARD_BENCH_IDLE=1 leaves them out):
# navigation to the first candles against the bare page fetching and parsing the whole category
# file from the same launcher in the same runs, and against the 250 ms goal; the requests sent
# before the first candles (goal 5); switching within a seen category against its 80 ms goal; the
# size of the /api/market answer with and without gzip.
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

build=$(cd "${1:-$root/build}" && pwd)
[[ -x "$build/bin/orvanta" ]] || { echo "NOTE|dashboard|$build/bin/orvanta is not built: no one-market figures"; exit 0; }

# The build beside the runs: the compile command of src/app/dashboard_handler.cpp (Beast, Asio,
# fmt, json) from the build's own rules, without ccache and writing nothing, in two loops.
busy=()
stop_busy() { for pid in "${busy[@]}"; do kill -- "-$pid" 2>/dev/null; done; busy=(); }
trap stop_busy EXIT
busy_note="no build beside it"
if [[ "${DASHBOARD_BENCH_IDLE:-0}" != 1 ]] && command -v ninja >/dev/null && command -v setsid >/dev/null; then
  cmd=$(ninja -C "$build" -t commands src/CMakeFiles/orvanta_app.dir/app/dashboard_handler.cpp.o 2>/dev/null | tail -1 |
        sed -E 's#^[^ ]*ccache +##; s# -o [^ ]+# -o /dev/null#; s# -MF [^ ]+# -MF /dev/null#')
  if [[ "$cmd" == *dashboard_handler.cpp* ]]; then
    for _ in 1 2; do
      (cd "$build" && exec setsid bash -c "while :; do $cmd >/dev/null 2>&1; done") &
      busy+=("$!")
    done
    busy_note="a build beside it (2 compile loops)"
    sleep 5   # the compilers are up to speed
  fi
fi
load0=$(cut -d' ' -f1 /proc/loadavg)
# The same 14 MB target as bench_load.mjs, so the category file is the same size as the floor's.
one=$(node bench/dashboard/market_payload.mjs --bin "$build/bin" --runs "$runs" --mb 14 2>&1)
rc=$?
load1=$(cut -d' ' -f1 /proc/loadavg)
stop_busy
((rc == 0)) || { echo "$one" | tail -5 | sed 's/^/NOTE|dashboard|/'; exit 1; }
echo "$one"
first=$(echo "$one" | sed -n 's/^first median \([0-9]*\) ms.*/\1/p' | tail -1)
onemb=$(echo "$one" | sed -n 's/^first median .*(\([0-9.]*\) MB category file.*/\1/p' | tail -1)
bare=$(echo "$one" | sed -n 's/^floor median \([0-9]*\) ms.*/\1/p' | tail -1)
interactive=$(echo "$one" | sed -n 's/^interactive median \([0-9]*\) ms.*/\1/p' | tail -1)
count=$(echo "$one" | sed -n 's/^requests median \([0-9]*\).*/\1/p' | tail -1)
switch=$(echo "$one" | sed -n 's/^switch median \([0-9]*\) ms.*/\1/p' | tail -1)
plain=$(echo "$one" | sed -n 's/^answer \([0-9]*\) bytes identity, \([0-9]*\) bytes gzip.*/\1/p' | tail -1)
packed=$(echo "$one" | sed -n 's/^answer \([0-9]*\) bytes identity, \([0-9]*\) bytes gzip.*/\2/p' | tail -1)
[[ -n "$first" && -n "$interactive" && -n "$bare" && -n "$count" && -n "$switch" && -n "$plain" && -n "$packed" ]] || { echo "NOTE|dashboard|no one-market figures in the output"; exit 1; }
echo "BENCH|dashboard|navigation to the first candles, bundled page + /api/market (${onemb:-?} MB category file)|$first|$bare|ms|bare page fetching and parsing that whole file from the same launcher, same runs|lower"
echo "BENCH|dashboard|navigation to the first candles against the goal|$first|250|ms|goal: 250 ms|lower"
echo "BENCH|dashboard|navigation to the interactive price chart, bundled page + /api/market|$interactive|$bare|ms|bare page fetching and parsing that whole file from the same launcher, same runs|lower"
echo "BENCH|dashboard|requests before the first candles (page included)|$count|5|requests|goal: 5|lower"
echo "BENCH|dashboard|switch to a market of a seen category, price chart drawn|$switch|80|ms|goal: 80 ms|lower"
echo "BENCH|dashboard|/api/market answer size, wti_crude: gzip vs identity|$(awk -v n="$packed" 'BEGIN { printf "%.1f", n / 1000 }')|$(awk -v n="$plain" 'BEGIN { printf "%.1f", n / 1000 }')|KB|the same answer without gzip|lower"
echo "NOTE|dashboard|one-market figures: medians of $runs runs, launcher from the build folder, its answer cache warm after the first run (each run a cold browser context); $busy_note, 1-min load average $load0 before and $load1 after"
