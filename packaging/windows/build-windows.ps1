# Builds the Windows installer (MSI) with the WiX toolset 3: the packaged orvanta.exe with its
# frontend, risk notice and recipe digest staged in one folder, then orvanta.wxs with the file
# list generated from that folder (the same files.wxs make-msi.sh generates for wixl on Debian),
# here with the WiX minimal dialog showing the risk notice as the licence to accept.
# Run from a Developer PowerShell with CMake, Ninja, Node.js and the WiX toolset 3 (candle, light;
# on PATH or named by WIX, as on the hosted runners) and VCPKG_ROOT naming a vcpkg checkout: the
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
$suffixes = @(".spec", ".cmake", ".ps1", ".iss", ".wxs", ".sh")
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
$cmakeLists = Get-Content -Raw (Join-Path $root "CMakeLists.txt")
if ($cmakeLists -notmatch 'project\(orvanta VERSION ([0-9][0-9.]*)') { throw "no project(orvanta VERSION x.y.z) line in CMakeLists.txt" }
$version = $Matches[1]

# files.wxs: one component per staged folder (its files, an HKCU key path, its removal on
# uninstall). Identifiers and GUIDs from SHA-256 of "<kind>:<relative path>", as make-msi.sh.
function Get-Sha256Hex([string]$text) {
  $bytes = [System.Security.Cryptography.SHA256]::Create().ComputeHash([System.Text.Encoding]::UTF8.GetBytes($text))
  ($bytes | ForEach-Object { $_.ToString("x2") }) -join ""
}
function Get-StableGuid([string]$rel) {
  $x = (Get-Sha256Hex "component:$rel").Substring(0, 32).ToUpperInvariant()
  "{0}-{1}-5{2}-8{3}-{4}" -f $x.Substring(0, 8), $x.Substring(8, 4), $x.Substring(13, 3), $x.Substring(17, 3), $x.Substring(20, 12)
}
function Get-Attr([string]$text) { '"' + [System.Security.SecurityElement]::Escape($text) + '"' }
$components = New-Object System.Collections.Generic.List[string]
function Get-FolderLines([string]$rel, [int]$depth) {
  $pad = "  " * $depth
  $full = if ($rel) { Join-Path $staging $rel } else { $staging }
  $names = [string[]]@(Get-ChildItem -LiteralPath $full -Force | ForEach-Object { $_.Name })
  [Array]::Sort($names, [StringComparer]::Ordinal)
  $id = (Get-Sha256Hex "component:$rel").Substring(0, 16)
  $components.Add("c$id")
  $key = if ($rel) { $rel.Replace("/", "\") } else { "." }
  $lines = @("$pad<Component Id=""c$id"" Guid=""$(Get-StableGuid $rel)"">",
    "$pad  <RegistryValue Root=""HKCU"" Key=""Software\Orvanta\Installer\Folders"" Name=$(Get-Attr $key) Type=""integer"" Value=""1"" KeyPath=""yes"" />",
    "$pad  <RemoveFolder Id=""r$id"" On=""uninstall"" />")
  foreach ($n in $names) {
    if (-not (Test-Path -LiteralPath (Join-Path $full $n) -PathType Leaf)) { continue }
    $frel = if ($rel) { "$rel/$n" } else { $n }
    $lines += "$pad  <File Id=""f$((Get-Sha256Hex "file:$frel").Substring(0, 16))"" Name=$(Get-Attr $n) Source=$(Get-Attr ('$(var.StagingDir)/' + $frel)) />"
  }
  $lines += "$pad</Component>"
  foreach ($n in $names) {
    if (-not (Test-Path -LiteralPath (Join-Path $full $n) -PathType Container)) { continue }
    $drel = if ($rel) { "$rel/$n" } else { $n }
    $lines += "$pad<Directory Id=""d$((Get-Sha256Hex "folder:$drel").Substring(0, 16))"" Name=$(Get-Attr $n)>"
    $lines += Get-FolderLines $drel ($depth + 1)
    $lines += "$pad</Directory>"
  }
  return $lines
}
$work = Join-Path $build "msi"
if (Test-Path $work) { Remove-Item -Recurse -Force $work }
New-Item -ItemType Directory -Force -Path $work | Out-Null
$body = Get-FolderLines "" 3
$fragment = @('<?xml version="1.0" encoding="utf-8"?>', '<!-- Generated from the staged folder by build-windows.ps1: do not edit. -->',
  '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">', '  <Fragment>', '    <DirectoryRef Id="INSTALLDIR">') +
  $body + @('    </DirectoryRef>', '    <ComponentGroup Id="ProgramFiles">') +
  ($components | ForEach-Object { "      <ComponentRef Id=""$_"" />" }) + @('    </ComponentGroup>', '  </Fragment>', '</Wix>')
[System.IO.File]::WriteAllLines((Join-Path $work "files.wxs"), [string[]]$fragment, (New-Object System.Text.UTF8Encoding $false))

# The risk notice as RTF for the licence dialog: paragraphs per line, RTF's own characters
# escaped, everything beyond ASCII as \uN? escapes.
$notice = [System.IO.File]::ReadAllText((Join-Path $root "packaging\public\RISK-NOTICE.txt"), [System.Text.Encoding]::UTF8)
$rtf = New-Object System.Text.StringBuilder
[void]$rtf.Append('{\rtf1\ansi\deff0{\fonttbl{\f0\fswiss Segoe UI;}}\f0\fs18 ')
foreach ($ch in $notice.Replace("`r`n", "`n").ToCharArray()) {
  $code = [int]$ch
  if ($ch -eq "`n") { [void]$rtf.Append("\par`r`n") }
  elseif ($ch -eq '\' -or $ch -eq '{' -or $ch -eq '}') { [void]$rtf.Append('\' + $ch) }
  elseif ($code -gt 127) { [void]$rtf.Append('\u' + $(if ($code -gt 32767) { $code - 65536 } else { $code }) + '?') }
  else { [void]$rtf.Append($ch) }
}
[void]$rtf.Append('}')
$licence = Join-Path $work "RISK-NOTICE.rtf"
[System.IO.File]::WriteAllText($licence, $rtf.ToString(), (New-Object System.Text.ASCIIEncoding))

$wixBin = if ($env:WIX) { Join-Path $env:WIX "bin" } else { "" }
$candle = if ($wixBin) { Join-Path $wixBin "candle.exe" } else { "candle.exe" }
$light = if ($wixBin) { Join-Path $wixBin "light.exe" } else { "light.exe" }
$dist = Join-Path $root "dist"
New-Item -ItemType Directory -Force -Path $dist | Out-Null
$msi = Join-Path $dist "orvanta-$version.msi"
# Relative sources, read from the staging folder, as wixl reads them.
Push-Location $staging
try {
  foreach ($source in @((Join-Path $PSScriptRoot "orvanta.wxs"), (Join-Path $work "files.wxs"))) {
    & $candle -nologo -arch x64 -ext WixUIExtension "-dVersion=$version" "-dStagingDir=." "-dWixUI=1" "-dLicenseRtf=$licence" `
      -out (Join-Path $work ([System.IO.Path]::GetFileNameWithoutExtension($source) + ".wixobj")) $source
    if ($LASTEXITCODE -ne 0) { throw "candle failed on $source ($LASTEXITCODE)" }
  }
  & $light -nologo -ext WixUIExtension -out $msi (Join-Path $work "orvanta.wixobj") (Join-Path $work "files.wixobj")
  if ($LASTEXITCODE -ne 0) { throw "light failed ($LASTEXITCODE)" }
} finally { Pop-Location }
Get-Item $msi
