#!/usr/bin/env bash
# Builds the MSI from a staged packaged build with msitools' wixl:
#   packaging/windows/make-msi.sh <staging-folder> <version> <output.msi>
# The staged folder is installed as it is. files.wxs, generated here, lists it for orvanta.wxs:
# one component per folder holding that folder's files, keyed by an HKCU value (files under a
# user's profile cannot be key paths) and removing its folder on uninstall. Identifiers and
# component GUIDs are derived from the relative paths, so they are the same in every build (and
# the same as build-windows.ps1 derives for the WiX toolset): SHA-256 of "<kind>:<path>" in hex,
# "d"/"c"/"f" + its first 16 characters as identifiers, its first 32 as the GUID with the version
# nibble set to 5 and the variant nibble to 8.
set -euo pipefail
(($# == 3)) || { echo "usage: make-msi.sh <staging-folder> <version> <output.msi>" >&2; exit 2; }
staging=$(cd "$1" && pwd)
version=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)
[[ -f $staging/orvanta.exe ]] || { echo "make-msi.sh: $staging holds no orvanta.exe" >&2; exit 1; }
command -v wixl >/dev/null || { echo "make-msi.sh: wixl missing (scripts/install-deps --windows)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$staging" "$work/files.wxs" <<'EOF'
import hashlib, os, sys
from xml.sax.saxutils import quoteattr

staging, out = sys.argv[1:3]

def h(kind, rel):
    return hashlib.sha256(f"{kind}:{rel}".encode("utf-8")).hexdigest()

def guid(rel):
    x = h("component", rel)[:32].upper()
    return f"{x[0:8]}-{x[8:12]}-5{x[13:16]}-8{x[17:20]}-{x[20:32]}"

components = []

def folder(rel, depth):
    pad = "  " * depth
    full = os.path.join(staging, rel) if rel else staging
    names = sorted(os.listdir(full))
    files = [n for n in names if os.path.isfile(os.path.join(full, n))]
    dirs = [n for n in names if os.path.isdir(os.path.join(full, n))]
    cid = "c" + h("component", rel)[:16]
    components.append(cid)
    key = rel.replace("/", "\\") or "."
    lines = [f'{pad}<Component Id="{cid}" Guid="{guid(rel)}">',
             f'{pad}  <RegistryValue Root="HKCU" Key="Software\\Orvanta\\Installer\\Folders" Name={quoteattr(key)} '
             f'Type="integer" Value="1" KeyPath="yes" />',
             f'{pad}  <RemoveFolder Id="r{h("component", rel)[:16]}" On="uninstall" />']
    for n in files:
        frel = f"{rel}/{n}" if rel else n
        lines.append(f'{pad}  <File Id="f{h("file", frel)[:16]}" Name={quoteattr(n)} '
                     f'Source={quoteattr("$(var.StagingDir)/" + frel)} />')
    lines.append(f"{pad}</Component>")
    for d in dirs:
        drel = f"{rel}/{d}" if rel else d
        lines.append(f'{pad}<Directory Id="d{h("folder", drel)[:16]}" Name={quoteattr(d)}>')
        lines += folder(drel, depth + 1)
        lines.append(f"{pad}</Directory>")
    return lines

body = folder("", 3)
with open(out, "w", encoding="utf-8") as f:
    f.write('<?xml version="1.0" encoding="utf-8"?>\n'
            '<!-- Generated from the staged folder by make-msi.sh: do not edit. -->\n'
            '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">\n  <Fragment>\n'
            '    <DirectoryRef Id="INSTALLDIR">\n')
    f.write("\n".join(body) + "\n")
    f.write('    </DirectoryRef>\n    <ComponentGroup Id="ProgramFiles">\n')
    for c in components:
        f.write(f'      <ComponentRef Id="{c}" />\n')
    f.write("    </ComponentGroup>\n  </Fragment>\n</Wix>\n")
EOF
mkdir -p "$(dirname "$out")"
# Relative sources: wixl reads them from the staging folder, and no path of this machine can
# end up in the package.
(cd "$staging" && wixl -a x64 -D "Version=$version" -D StagingDir=. -o "$work/orvanta.msi" \
   "$here/orvanta.wxs" "$work/files.wxs")
mv "$work/orvanta.msi" "$out"
