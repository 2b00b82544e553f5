#!/usr/bin/env bash
# Builds the Windows installer on Debian (`make package-windows`): the packaged orvanta.exe
# cross-built by mingw-w64 (optimised release, frontend beside it, data under
# %LOCALAPPDATA%\Orvanta), staged with its frontend, the risk notice and the recipe digest, then
# the MSI built by wixl from orvanta.wxs -> <output-folder>/orvanta-<version>.msi.
#   packaging/windows/build-windows.sh [windows-build-folder] [output-folder] [frontend-build-folder]
# The frontend comes from a build of the top-level project (target orvanta_frontend); it is
# configured there when it is not yet.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-windows-package}
out=${2:-$root/dist}
frontend_build=${3:-$root/build}
staging=$build/staging
version=$("$root/packaging/version.sh")

deps=$("$root/scripts/build-windows-deps" | tail -1)
cmake -S "$root/tests/windows" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
      -DORVANTA_WINDOWS_DEPS="$deps" -DORVANTA_PACKAGED=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target orvanta
[[ -f $frontend_build/build.ninja ]] || cmake -S "$root" -B "$frontend_build" -G Ninja >/dev/null
cmake --build "$frontend_build" --target orvanta_frontend

# What the packaged build reads from its own folder: the pages, web/, the digest of the recipe it
# was built from (reported by /api/version); the risk notice as a plain file beside them.
rm -rf "$staging"
mkdir -p "$staging" "$out"
cp "$build/bin/orvanta.exe" "$staging/"
cp "$frontend_build/bin/index.html" "$frontend_build/bin/loading.html" "$staging/"
cp -r "$frontend_build/bin/web" "$staging/web"
cp "$root/packaging/public/RISK-NOTICE.txt" "$staging/"
"$root/packaging/fingerprint.sh" "$root/packaging" > "$staging/packaging_fingerprint.txt"

msi=$out/orvanta-$version.msi
"$root/packaging/windows/make-msi.sh" "$staging" "$version" "$msi"
ls -l "$msi"
