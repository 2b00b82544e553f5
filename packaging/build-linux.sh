#!/usr/bin/env bash
# Builds the Linux package: the packaged variant of orvanta (frontend read from
# <prefix>/share/orvanta, data under $XDG_DATA_HOME/orvanta) as .deb and .tar.gz.
# Usage: packaging/build-linux.sh [build-folder] [output-folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-package}
out=${2:-$root/dist}
staging=$build/staging
version=$("$root/packaging/version.sh")

cmake -S "$root" -B "$build" -G Ninja -DORVANTA_PACKAGED=ON -DORVANTA_TESTS=OFF -DORVANTA_BENCH=OFF \
      -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j 2 --target orvanta orvanta_frontend

rm -rf "$staging"
mkdir -p "$staging/bin" "$staging/share/orvanta" "$out"
install -m 0755 "$build/bin/orvanta" "$staging/bin/orvanta"
cp "$build/bin/index.html" "$build/bin/loading.html" "$staging/share/orvanta/"
cp -r "$build/bin/web" "$staging/share/orvanta/web"
cp "$root/packaging/public/RISK-NOTICE.txt" "$staging/share/orvanta/RISK-NOTICE.txt"
# The digest of the recipe this package was built from; the installed program reports it.
"$root/packaging/fingerprint.sh" "$root/packaging" > "$staging/share/orvanta/packaging_fingerprint.txt"

cd "$build"
rm -f "$out"/orvanta-"$version"-linux.*
ORVANTA_VERSION="$version" ORVANTA_STAGING_DIR="$staging" ORVANTA_OUTPUT_DIR="$out" cpack --config "$root/packaging/CPackConfig.cmake"
# cpack can report an error and still end with status 0; the packages must exist.
for f in "$out/orvanta-$version-linux.deb" "$out/orvanta-$version-linux.tar.gz"; do
  [[ -s "$f" ]] || { echo "build-linux.sh: $f was not produced" >&2; exit 1; }
done
ls -l "$out"
