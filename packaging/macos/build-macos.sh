#!/usr/bin/env bash
# Builds Orvanta.app: the packaged executable in Contents/MacOS, the frontend and the recipe
# digest in Contents/Resources, then a disk image. Dependencies come from the Brewfile
# (`brew bundle`); the build uses the "macos-packaged" CMake preset.
# Usage: packaging/macos/build-macos.sh [build-folder] [output-folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
version=$("$root/packaging/version.sh")
build=${1:-$root/build-package-macos}
out=${2:-$root/dist}
app=$out/Orvanta.app

(cd "$root" && brew bundle check --file=Brewfile >/dev/null) || (cd "$root" && brew bundle --file=Brewfile)
export HOMEBREW_PREFIX=${HOMEBREW_PREFIX:-$(brew --prefix)}
(cd "$root" && cmake --preset macos-packaged -B "$build")
cmake --build "$build" -j 2 --target orvanta orvanta_frontend

rm -rf "$app"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources"
install -m 0755 "$build/bin/orvanta" "$app/Contents/MacOS/Orvanta"
cp "$build/bin/index.html" "$build/bin/loading.html" "$app/Contents/Resources/"
cp -R "$build/bin/web" "$app/Contents/Resources/web"
cp "$root/packaging/public/RISK-NOTICE.txt" "$app/Contents/Resources/"
"$root/packaging/fingerprint.sh" "$root/packaging" > "$app/Contents/Resources/packaging_fingerprint.txt"
if [[ -f "$root/packaging/icons/Orvanta.icns" ]]; then
  cp "$root/packaging/icons/Orvanta.icns" "$app/Contents/Resources/"
fi
cat > "$app/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFBundleName</key><string>Orvanta</string>
  <key>CFBundleDisplayName</key><string>Orvanta</string>
  <key>CFBundleIdentifier</key><string>app.orvanta.launcher</string>
  <key>CFBundleVersion</key><string>$version</string>
  <key>CFBundleShortVersionString</key><string>$version</string>
  <key>CFBundleExecutable</key><string>Orvanta</string>
  <key>CFBundlePackageType</key><string>APPL</string>
  <key>CFBundleIconFile</key><string>Orvanta</string>
  <key>LSMinimumSystemVersion</key><string>11.0</string>
  <key>NSHighResolutionCapable</key><true/>
</dict>
</plist>
PLIST
hdiutil create -volname Orvanta -srcfolder "$app" -ov -format UDZO "$out/Orvanta-$version.dmg"
