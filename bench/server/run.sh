#!/usr/bin/env bash
# The launcher's server against nginx (Debian) and `python3 -m http.server` serving the same
# folder, over loopback with wrk, every request with "Connection: close": an 88 KB static file,
# its 304 revalidation, a 14 MB category data file and /api/live-quote answered from the warm
# quote cache (the reference servers serve the same answer bytes as a static file). Requests per
# second and p50/p99 latency, medians of several interleaved runs.
# Usage: bench/server/run.sh [build-folder] [seconds-per-run] [runs]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
secs=${2:-5}
runs=${3:-3}
command -v wrk >/dev/null || { echo "NOTE|server|wrk is not installed (scripts/install-deps --bench)"; exit 0; }
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for() { for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# The served folder: the launcher's app folder layout.
site=$work/site
mkdir -p "$site/ff_data" "$site/web"
cp "$build/bin/orvanta" "$site/"
printf '<html>bench</html>' > "$site/index.html"
printf 'window.__CONFIG__ = {};' > "$site/ff_data/config.js"
head -c 65536 /dev/urandom | base64 > "$site/web/core.js"   # ~88 KB script
python3 - "$site/ff_data/data_currencies.json" <<'PY'
import json, random, sys
random.seed(1)
rows, px, size = [], 1.1, 0
while size < 14_000_000:
    px *= 1 + random.gauss(0, 0.005)
    rows.append({"date": "2020-01-02", "open": round(px, 5), "high": round(px * 1.002, 5),
                 "low": round(px * 0.998, 5), "close": round(px, 5), "volume": random.randint(1000, 900000)})
    size += len(json.dumps(rows[-1])) + 2
json.dump({"euro_fx": {"continuous_contract": {"history": rows}}}, open(sys.argv[1], "w"))
PY

# orvanta-sim answers the live quotes the launcher's cache fetches.
"$build/bin/orvanta-sim" --port 0 > "$work/sim.log" 2>&1 &
pids+=($!)
wait_for "$work/sim.log" "listening on" || { echo "NOTE|server|orvanta-sim did not start"; exit 1; }
sim=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/sim.log" | head -1)

# No generator entry in the folder: the warm-start refresh ends at once.
(cd "$site" && exec env ORVANTA_UPSTREAM="$sim" ./orvanta --no-browser > "$work/orvanta.log" 2>&1) &
pids+=($!)
wait_for "$work/orvanta.log" "Server running at" || { echo "NOTE|server|the launcher did not start"; exit 1; }
oport=$(grep -o 'Server running at http://127.0.0.1:[0-9]*' "$work/orvanta.log" | grep -o '[0-9]*$')

pport=$(free_port)
(cd "$site" && exec python3 -u -m http.server "$pport" --bind 127.0.0.1 > "$work/python.log" 2>&1) &
pids+=($!)

nport=
if command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]]; then
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  nport=$(free_port)
  mkdir -p "$work/nginx/tmp"
  {
    [[ $(id -u) -eq 0 ]] && echo "user root;"
    echo "worker_processes auto;"
    echo "pid $work/nginx/nginx.pid;"
    echo "error_log $work/nginx/error.log;"
    echo "events { worker_connections 1024; }"
    echo "http {"
    echo "  include /etc/nginx/mime.types;"
    echo "  access_log off;"
    echo "  sendfile on;"
    echo "  keepalive_timeout 0;"
    echo "  client_body_temp_path $work/nginx/tmp;"
    echo "  proxy_temp_path $work/nginx/tmp;"
    echo "  server { listen 127.0.0.1:$nport; root $site; }"
    echo "}"
  } > "$work/nginx/nginx.conf"
  "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' > "$work/nginx/out.log" 2>&1 &
  pids+=($!)
else
  echo "NOTE|server|nginx is not installed (scripts/install-deps --bench); no nginx figures"
fi
sleep 1

live_path='/api/live-quote?symbol=CL%3DF'
warm() { curl -s "http://127.0.0.1:$oport$live_path"; }
warm > "$site/live-quote.json"
sleep 0.5
warm > "$site/live-quote.json"
grep -q '"price"' "$site/live-quote.json" || echo "NOTE|server|live quote answer without a price: $(head -c 200 "$site/live-quote.json")"

lm=$(curl -sI "http://127.0.0.1:$oport/web/core.js" | tr -d '\r' | sed -n 's/^Last-Modified: //p')
servers=(orvanta)
[[ -n "$nport" ]] && servers+=(nginx)
servers+=(python)
port_of() { case $1 in orvanta) echo "$oport" ;; python) echo "$pport" ;; nginx) echo "$nport" ;; esac; }
path_of() {  # path_of SERVER CASE
  case $2 in
    static | 304) echo /web/core.js ;;
    data-14mb) echo /ff_data/data_currencies.json ;;
    live-quote) [[ $1 == orvanta ]] && echo "$live_path" || echo /live-quote.json ;;
  esac
}
for s in "${servers[@]}"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "If-Modified-Since: $lm" "http://127.0.0.1:$(port_of "$s")/web/core.js")
  [[ $code == 304 ]] || echo "NOTE|server|$s answers $code, not 304, to a matching If-Modified-Since"
done

# wrk_run SERVER CASE -> "rps p50_ms p99_ms"
wrk_run() {
  local hdr=(-H "Connection: close")
  [[ $2 == 304 ]] && hdr+=(-H "If-Modified-Since: $lm")
  [[ $2 == live-quote && $1 == orvanta ]] && warm > /dev/null
  wrk -t2 -c16 -d"${secs}s" --latency "${hdr[@]}" "http://127.0.0.1:$(port_of "$1")$(path_of "$1" "$2")" > "$work/wrk.out" 2>&1
  if grep -q "Non-2xx or 3xx" "$work/wrk.out"; then
    echo "NOTE|server|$1 $2: $(grep 'Non-2xx or 3xx' "$work/wrk.out" | tr -s ' ')" >&2
  fi
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    END { printf "%s %s %s\n", (rps == "" ? 0 : rps), (p50 == "" ? 0 : p50), (p99 == "" ? 0 : p99) }' "$work/wrk.out"
}

cases=(static 304 data-14mb live-quote)
for ((r = 1; r <= runs; r++)); do
  for c in "${cases[@]}"; do
    for s in "${servers[@]}"; do
      echo "$c $s $(wrk_run "$s" "$c")" >> "$work/results" 2>> "$work/notes"
    done
  done
done
sort -u "$work/notes" 2>/dev/null

# Medians per case and server, then one row per figure and reference server.
python3 - "$work/results" "${servers[@]}" <<'PY'
import statistics, sys
res = {}
for line in open(sys.argv[1]):
    c, s, rps, p50, p99 = line.split()
    res.setdefault((c, s), []).append((float(rps), float(p50), float(p99)))
med = {k: [statistics.median(x[i] for x in v) for i in range(3)] for k, v in res.items()}
labels = {"python": "python3 -m http.server", "nginx": "nginx (Debian), same file"}
what = {"static": "88 KB static file", "304": "304 revalidation", "data-14mb": "14 MB data file",
        "live-quote": "/api/live-quote from cache"}
for c in ["static", "304", "data-14mb", "live-quote"]:
    for ref in sys.argv[3:]:
        if (c, "orvanta") not in med or (c, ref) not in med:
            continue
        o, r = med[(c, "orvanta")], med[(c, ref)]
        label = labels[ref] + (" (the answer as a static file)" if c == "live-quote" else "")
        print(f"BENCH|server|{what[c]}: req/s vs {ref}|{o[0]:.6g}|{r[0]:.6g}|req/s|{label}|higher")
        print(f"BENCH|server|{what[c]}: p50 latency vs {ref}|{o[1]:.6g}|{r[1]:.6g}|ms|{label}|lower")
        print(f"BENCH|server|{what[c]}: p99 latency vs {ref}|{o[2]:.6g}|{r[2]:.6g}|ms|{label}|lower")
PY
echo "NOTE|server|wrk -t2 -c16, ${secs} s per run, median of $runs interleaved runs, Connection: close"
