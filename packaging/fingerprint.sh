#!/usr/bin/env bash
# Prints the build-recipe digest of a packaging folder: SHA-256 over (relative path, NUL, bytes,
# NUL) of every recipe file in byte order of the relative paths, first 12 hex characters. The
# running program computes the same digest (it reports it in /api/version).
set -euo pipefail
dir=${1:-$(dirname "$0")}
cd "$dir"
{
  find . \( -type d \( -name public -o -name icons -o -name CMakeFiles \) -prune \) -o \
       -type f \( -name '*.spec' -o -name '*.cmake' -o -name '*.ps1' -o -name '*.iss' -o -name '*.wxs' -o -name '*.sh' \) -print |
    sed 's|^\./||'
  [[ -f public/RISK-NOTICE.txt ]] && echo public/RISK-NOTICE.txt
} | LC_ALL=C sort -u | while IFS= read -r rel; do
  printf '%s\0' "$rel"
  cat -- "$rel"
  printf '\0'
done | sha256sum | cut -c1-12
