; Inno Setup script of the Windows installer. build-windows.ps1 stages the packaged build into
; ..\..\dist\windows-staging and compiles this script.
; The version comes from build-windows.ps1 (/DAppVersion=..., read from CMakeLists.txt).
#ifndef AppVersion
  #error AppVersion is not defined: build with packaging\windows\build-windows.ps1
#endif

[Setup]
AppId={{5B1C6E1A-5E0E-4B7C-9D0C-0A0C0D0E0131}
AppName=Orvanta
AppVersion={#AppVersion}
AppPublisher=Orvanta
DefaultDirName={autopf}\Orvanta
DefaultGroupName=Orvanta
OutputDir=..\..\dist
OutputBaseFilename=Orvanta-Setup-{#AppVersion}
Compression=lzma2
SolidCompression=yes
PrivilegesRequired=lowest
ArchitecturesInstallIn64BitMode=x64compatible
LicenseFile=..\public\RISK-NOTICE.txt

[Files]
Source: "..\..\dist\windows-staging\*"; DestDir: "{app}"; Flags: recursesubdirs ignoreversion

[Icons]
Name: "{group}\Orvanta"; Filename: "{app}\orvanta.exe"
Name: "{autodesktop}\Orvanta"; Filename: "{app}\orvanta.exe"; Tasks: desktopicon

[Tasks]
Name: "desktopicon"; Description: "Create a desktop shortcut"; Flags: unchecked

[Run]
Filename: "{app}\orvanta.exe"; Description: "Start Orvanta"; Flags: nowait postinstall skipifsilent
