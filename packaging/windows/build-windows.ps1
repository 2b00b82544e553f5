# Builds the Windows installer: the packaged orvanta.exe with its frontend and recipe digest in
# one folder, then the Inno Setup script. Run from a Developer PowerShell with CMake, Ninja,
# Node.js and Inno Setup (iscc) on PATH and VCPKG_ROOT naming a vcpkg checkout: the
# "windows-packaged" CMake preset installs the dependencies of vcpkg.json.
$ErrorActionPreference = "Stop"
$root = Resolve-Path (Join-Path $PSScriptRoot "..\..")
$build = Join-Path $root "build-package-windows"
$staging = Join-Path $root "dist\windows-staging"

if (-not $env:VCPKG_ROOT) { throw "VCPKG_ROOT is not set (a vcpkg checkout is needed)" }
Push-Location $root
try { cmake --preset windows-packaged } finally { Pop-Location }
cmake --build $build -j 2 --target orvanta orvanta_frontend

if (Test-Path $staging) { Remove-Item -Recurse -Force $staging }
New-Item -ItemType Directory -Force -Path $staging | Out-Null
Copy-Item (Join-Path $build "bin\orvanta.exe") $staging
Copy-Item (Join-Path $build "bin\index.html"), (Join-Path $build "bin\loading.html") $staging
Copy-Item -Recurse (Join-Path $build "bin\web") (Join-Path $staging "web")
Copy-Item (Join-Path $root "packaging\public\RISK-NOTICE.txt") $staging

# The recipe digest: SHA-256 over (relative path, NUL, bytes, NUL) of every recipe file,
# ordinal order of the relative paths, first 12 hex characters.
$pkg = Join-Path $root "packaging"
$skip = @("public", "icons", "CMakeFiles")
$suffixes = @(".spec", ".cmake", ".ps1", ".iss", ".sh")
$files = Get-ChildItem -Path $pkg -Recurse -File | Where-Object {
  $rel = $_.FullName.Substring($pkg.Length + 1).Replace("\", "/")
  $parts = $rel.Split("/")
  -not ($parts[0..($parts.Length - 2)] | Where-Object { $skip -contains $_ }) -and
    ($suffixes | Where-Object { $rel.EndsWith($_) })
} | ForEach-Object { $_.FullName.Substring($pkg.Length + 1).Replace("\", "/") }
$notice = "public/RISK-NOTICE.txt"
if (Test-Path (Join-Path $pkg $notice)) { $files += $notice }
$files = [string[]]($files | Sort-Object -Unique)
[Array]::Sort($files, [StringComparer]::Ordinal)
$sha = [System.Security.Cryptography.SHA256]::Create()
$stream = New-Object System.IO.MemoryStream
foreach ($rel in $files) {
  $name = [System.Text.Encoding]::UTF8.GetBytes($rel)
  $stream.Write($name, 0, $name.Length); $stream.WriteByte(0)
  $bytes = [System.IO.File]::ReadAllBytes((Join-Path $pkg $rel))
  $stream.Write($bytes, 0, $bytes.Length); $stream.WriteByte(0)
}
$digest = ($sha.ComputeHash($stream.ToArray()) | ForEach-Object { $_.ToString("x2") }) -join ""
Set-Content -NoNewline -Encoding ascii -Path (Join-Path $staging "packaging_fingerprint.txt") -Value $digest.Substring(0, 12)

# The version is written once, in the project() line of CMakeLists.txt.
$cmakeLists = Get-Content -Raw (Join-Path $PSScriptRoot "..\..\CMakeLists.txt")
if ($cmakeLists -notmatch 'project\(orvanta VERSION ([0-9][0-9.]*)') { throw "no project(orvanta VERSION x.y.z) line in CMakeLists.txt" }
$version = $Matches[1]
iscc "/DAppVersion=$version" (Join-Path $PSScriptRoot "orvanta.iss")
