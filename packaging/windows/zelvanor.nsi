; Per-user installer of Zelvanor for Windows, built with makensis by the target
; zv_windows_installer, which defines VERSION, STAGE (the installed programs), ICON, LICENSE
; (the licence text shown before anything is installed), OUTFILE and WITH_<PROGRAM> for each
; program built.
;
; The programs go to a per-user folder (or wherever /D= names, Program Files included);
; they need not be writable there. The gateway's file service serves its working folder to
; the network, so the tray never starts it among the programs: it runs it in the user's own
; %LOCALAPPDATA%\Zelvanor\files, made on first start, which this installer leaves alone.

; The programs are 64-bit, and so is the installer (Wine in Debian runs 64-bit only).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define PRODUCT "Zelvanor"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "Software\${PRODUCT}" "InstallDir"
ShowInstDetails nevershow
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "LegalCopyright" "Copyright (c) 2026 The Zelvanor developers. MIT License."
LicenseData "${LICENSE}"
LicenseText "Zelvanor is released under the MIT License." "I Agree"

Page license
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "${STAGE}/Quorvel.exe"
!ifdef WITH_TINDREL
  File "${STAGE}/Tindrel.exe"
!endif
!ifdef WITH_QUORVEL_CLIENT
  File "${STAGE}/quorvel-client.exe"
  ; The client speaks to the gateway through the library, which Windows finds beside it.
  File "${STAGE}/zelvanor.dll"
!endif
  File "${STAGE}/README.txt"
  File "${STAGE}/LICENSE.txt"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
!ifdef WITH_TINDREL
  ; A shortcut starts in the current output folder: the install folder, where the tray
  ; finds the gateway (which then works in the user's data folder, not here).
  SetOutPath "$INSTDIR"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\Tindrel.exe" "" \
    "$INSTDIR\Tindrel.exe" 0 SW_SHOWNORMAL "" "Gateway with tray icon"
!endif
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\Uninstall.exe"

  WriteRegStr HKCU "Software\${PRODUCT}" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Zelvanor team"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Uninstall.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  Delete "$INSTDIR\Quorvel.exe"
  Delete "$INSTDIR\Tindrel.exe"
  Delete "$INSTDIR\quorvel-client.exe"
  Delete "$INSTDIR\zelvanor.dll"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\Uninstall.exe"
  ; Only the programs live here; the gateway's files are in the user's data folder and
  ; stay. An earlier version's files, kept here, keep the folder too.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "Software\${PRODUCT}"
SectionEnd
