#!/usr/bin/env bash
# One full refresh through the launcher and the generator against orvanta-sim on loopback, then
# the simulator's request statistics read by bench_upstream: chart requests against distinct
# (symbol, period) pairs per market, wall time against the generator's rate cap.
# Usage: bench/upstream/run.sh [build-folder]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=$(mktemp -d)
sim_pid=
cleanup() { [[ -n "$sim_pid" ]] && kill "$sim_pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

mkdir -p "$work/app"
cp -r "$build/bin/." "$work/app/"
# The generator entry: the separate development executable when built, else the product's own
# generator role.
if [[ ! -x "$work/app/commodity_dashboard" ]]; then
  printf '#!/bin/sh\nexec "$(dirname "$0")/orvanta" --run-generator\n' > "$work/app/commodity_dashboard"
  chmod 755 "$work/app/commodity_dashboard"
fi
"$build/bin/orvanta-sim" --port 0 > "$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q "listening on" "$work/sim.log" 2>/dev/null && break; sleep 0.1; done
url=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/sim.log" | head -1)
[[ -n "$url" ]] || { echo "NOTE|upstream|orvanta-sim did not start"; exit 1; }

start=$(date +%s.%N)
(cd "$work/app" && ORVANTA_UPSTREAM=$url ./orvanta --refresh --no-serve --no-browser > "$work/refresh.log" 2>&1)
rc=$?
wall=$(echo "$(date +%s.%N) - $start" | bc -l)
if ((rc != 0)); then
  echo "NOTE|upstream|refresh failed (exit $rc); last lines:"
  tail -5 "$work/refresh.log" | sed 's/^/NOTE|upstream|  /'
  exit 1
fi
curl -s "$url/__sim/stats" > "$work/stats.json"
"$build/bench/bench_upstream" "$work/stats.json" "$wall"
