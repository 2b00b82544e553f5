#!/usr/bin/env bash
# Requests per second of the launcher's server against `python3 -m http.server` serving the same
# folder, over loopback with wrk: a static file, a 304 revalidation and /api/settled-eod (the
# Python server answers that path with its 404).
# Usage: bench/server/run.sh [build-folder] [seconds]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
secs=${2:-5}
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 0; }
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT

cp "$build/bin/orvanta" "$work/"
mkdir -p "$work/ff_data" "$work/web"
printf '<html>bench</html>' > "$work/index.html"
printf 'window.__CONFIG__ = {};' > "$work/ff_data/config.js"
head -c 65536 /dev/urandom | base64 > "$work/web/core.js"   # ~88 KB script
printf '{}' > "$work/ff_data/data_energy.json"

# No generator entry in the folder: the warm-start refresh ends at once.
(cd "$work" && ORVANTA_UPSTREAM=http://127.0.0.1:9 ./orvanta --no-browser > "$work/orvanta.log" 2>&1) &
pids+=($!)
for _ in $(seq 100); do grep -q "Server running at" "$work/orvanta.log" 2>/dev/null && break; sleep 0.1; done
oport=$(grep -o 'Server running at http://127.0.0.1:[0-9]*' "$work/orvanta.log" | grep -o '[0-9]*$')
pport=8090
(cd "$work" && python3 -m http.server "$pport" --bind 127.0.0.1 > /dev/null 2>&1) &
pids+=($!)
sleep 1

lm=$(curl -sI "http://127.0.0.1:$oport/web/core.js" | tr -d '\r' | sed -n 's/^Last-Modified: //p')
rps() { wrk -t2 -c16 -d"${secs}s" "$@" 2>/dev/null | awk '/Requests\/sec/ {print $2}'; }
printf '%-22s %12s %12s %8s\n' case orvanta python ratio
for case in static 304 settled-eod; do
  case $case in
    static) path=/web/core.js; hdr=() ;;
    304) path=/web/core.js; hdr=(-H "If-Modified-Since: $lm") ;;
    settled-eod) path=/api/settled-eod; hdr=() ;;
  esac
  o=$(rps "${hdr[@]}" "http://127.0.0.1:$oport$path")
  p=$(rps "${hdr[@]}" "http://127.0.0.1:$pport$path")
  printf '%-22s %12s %12s %8.1f\n' "$case" "$o" "$p" "$(echo "$o / $p" | bc -l)"
done
