#!/usr/bin/env bash
# Prints the version of the source tree: the VERSION of the project() line of CMakeLists.txt, the
# one place it is written (the program reports the same through its build info).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
version=$(sed -n 's/^project(orvanta VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt" | head -1)
[[ -n "$version" ]] || { echo "version.sh: no project(orvanta VERSION x.y.z) line in CMakeLists.txt" >&2; exit 1; }
echo "$version"
