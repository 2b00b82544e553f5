#!/usr/bin/env bash
# Checks the Linux package as installed: unpacks the .deb into a temporary root, starts the
# installed `orvanta --no-browser` with XDG_DATA_HOME in a temporary folder, and checks that the
# page comes from the installed resource folder, that data is written under
# $XDG_DATA_HOME/orvanta (and nowhere else), and that /api/version answers build "installer" with
# the digest the installed packaging_fingerprint.txt holds. Then a development build, run from a
# scratch copy, must report the same digest computed live over the source tree's packaging/.
# Remote services point at a closed loopback port, so nothing leaves the machine.
# Usage: packaging/check-deb.sh <orvanta .deb> <development build's orvanta binary>
set -euo pipefail
deb=${1:?usage: check-deb.sh <orvanta .deb> <development orvanta binary>}
dev_bin=${2:?usage: check-deb.sh <orvanta .deb> <development orvanta binary>}
deb=$(realpath "$deb")
dev_bin=$(realpath "$dev_bin")

work=$(mktemp -d "${TMPDIR:-/tmp}/orvanta-deb-check.XXXXXX")
pids=()
cleanup() {
  # Each launcher runs in a process group of its own, with any generator child it started.
  for p in "${pids[@]+"${pids[@]}"}"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  sleep 0.5
  for p in "${pids[@]+"${pids[@]}"}"; do kill -KILL -- "-$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
pass() { printf '  ok    %s\n' "$1"; }
fail() { printf '  FAIL  %s\n' "$1"; failures=$((failures + 1)); }
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

# Starts a launcher in its own process group; sets $port from its console line.
start_launcher() {  # start_launcher <name> <binary> <cwd> [VAR=value...]
  local name=$1 bin=$2 cwd=$3; shift 3
  local log=$work/$name.log
  (cd "$cwd" && exec env HOME="$work/home" ORVANTA_UPSTREAM=http://127.0.0.1:9 "$@" \
     setsid "$bin" --no-browser >"$log" 2>&1) &
  pids+=($!)
  port=
  for _ in $(seq 1 300); do
    port=$(sed -n 's|.*Server running at http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$log" | head -n1)
    [[ -n $port ]] && return 0
    sleep 0.2
  done
  echo "$name: the server did not start; console:" >&2
  cat "$log" >&2
  exit 1
}

stop_launcher() {
  local p=${pids[-1]}
  kill -TERM -- "-$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}

json_field() {  # json_field <json> <key>: the value as jq prints it raw
  jq -r --arg k "$2" '.[$k] | if . == null then "null" else tostring end' <<<"$1"
}

same_file() { cmp -s "$1" "$2"; }

mkdir -p "$work/root" "$work/xdg" "$work/home" "$work/cwd"
dpkg-deb -x "$deb" "$work/root"
installed=$work/root/usr/bin/orvanta
share=$work/root/usr/share/orvanta
echo "Installed $(basename "$deb") into $work/root"
check "the package installs usr/bin/orvanta" test -x "$installed"
check "the package installs the frontend in usr/share/orvanta" test -f "$share/index.html"
recorded=$(tr -d ' \t\r\n' <"$share/packaging_fingerprint.txt")
check "packaging_fingerprint.txt holds a 12-digit digest ($recorded)" \
  grep -Eq '^[0-9a-f]{12}$' <<<"$recorded"

# The installed program, first run: no data yet.
start_launcher installed "$installed" "$work/cwd" XDG_DATA_HOME="$work/xdg"
echo "Installed orvanta serves on port $port"
base=http://127.0.0.1:$port
for page in index.html loading.html web/dashboard.min.js; do
  curl -sf "$base/$page" -o "$work/got"
  check "/$page is the installed $page" same_file "$work/got" "$share/$page"
done
curl -sf "$base/" -o "$work/got"
check "/ serves the installed index.html" same_file "$work/got" "$share/index.html"

version=$(curl -sf "$base/api/version")
echo "  installed /api/version: $version"
check "build is \"installer\"" test "$(json_field "$version" build)" = installer
installed_digest=$(json_field "$version" packaging)
check "packaging digest equals packaging_fingerprint.txt" test "$installed_digest" = "$recorded"

ack=$(curl -sf -X POST "$base/api/risk-notice-ack")
check "risk-notice acknowledgement stored (accepted: $(json_field "$ack" accepted))" \
  test "$(json_field "$ack" accepted)" = true
check "the acknowledgement is written under \$XDG_DATA_HOME/orvanta/ff_data" \
  test -f "$work/xdg/orvanta/ff_data/risk_notice_ack.json"
check "nothing is written into the installed tree" \
  test -z "$(find "$work/root" -name ff_data)"
check "nothing is written into the working directory" test -z "$(ls -A "$work/cwd")"
stop_launcher
echo "  data written under \$XDG_DATA_HOME/orvanta:"
(cd "$work/xdg" && find orvanta -maxdepth 2 | sort | sed 's/^/    /')

# A development run computes the digest live over the source tree's packaging/. It runs from a
# scratch copy holding minimal complete data, so that it neither generates data first nor writes
# into the build folder.
mkdir -p "$work/dev/ff_data"
cp "$dev_bin" "$work/dev/orvanta"
printf 'window.__CONFIG__ = {};\n' >"$work/dev/ff_data/config.js"
printf '{}' >"$work/dev/ff_data/data_energy.json"
start_launcher dev "$work/dev/orvanta" "$work/cwd"
dev_version=$(curl -sf "http://127.0.0.1:$port/api/version")
echo "  development /api/version: $dev_version"
stop_launcher
check "development build is \"source\"" test "$(json_field "$dev_version" build)" = source
check "development digest ($(json_field "$dev_version" packaging)) equals the installed one" \
  test "$(json_field "$dev_version" packaging)" = "$installed_digest"

if ((failures)); then
  echo "check-deb: $failures check(s) failed"
  exit 1
fi
echo "check-deb: all checks passed"
