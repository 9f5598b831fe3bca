; The per-user installer of Zelk In for laptop: no administrator rights, everything under the
; user's own folders and registry hive. Built by makensis (packaging/windows/CMakeLists.txt or
; scripts/release) with:
;   /DVERSION=0.1.1  /DOUTFILE=…\zelkin-laptop-0.1.1-windows-x86_64-setup.exe
;   /DPROGRAM=…\zelkin-laptop.exe  /DLOADER=…\WebView2Loader.dll  /DPROBE=…\zelkin-probe.exe
;
; Switches: /S installs silently; /PASSIVE shows the progress and asks nothing (what the updater
; starts); /RUN starts the program when done, /HIDDEN with its window hidden; /D=<folder> (last)
; installs elsewhere.
Unicode true
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS Win10
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WinMessages.nsh"

!ifndef VERSION | OUTFILE | PROGRAM | LOADER | PROBE
  !error "give /DVERSION, /DOUTFILE, /DPROGRAM, /DLOADER and /DPROBE (see the top of installer.nsi)"
!endif

!define PRODUCT "Zelk In for laptop"
!define APP_ID "com.vantorel.zelkin.laptop"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
; The Evergreen WebView2 Runtime's registration, per machine and per user (Microsoft's
; distribution guide names these keys and the "pv" value).
!define WEBVIEW2_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
; The running program's hand-over window (a message-only window, class and title below).
!define HAND_OVER_CLASS "ZelkInHandOver"
!define HWND_MESSAGE -3

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} installer"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Vantorel"

Var Passive
Var RunWhenDone
Var RunHidden

!define MUI_ICON "${NSISDIR}\Contrib\Graphics\Icons\modern-install.ico"
!define MUI_UNICON "${NSISDIR}\Contrib\Graphics\Icons\modern-uninstall.ico"
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenPassive
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Asks a running copy to quit (the hand-over of a start with "--quit") and waits for it to end;
; one that has not ended after ten seconds is ended. Its files can then be replaced or removed.
!macro QUIT_RUNNING_COPY prefix
Function ${prefix}QuitRunningCopy
  FindWindow $0 "${HAND_OVER_CLASS}" "${APP_ID}" ${HWND_MESSAGE}
  ${If} $0 == 0
    Return
  ${EndIf}
  System::Call "user32::GetWindowThreadProcessId(p r0, *i .r1) i"
  ; The hand-over's data: a working folder ("."), then "--quit", each ended by a NUL (18 bytes);
  ; 0x5A4C4B31 ("ZLK1") marks it as a hand-over.
  System::Call "*(&w2 '.', &w7 '--quit') p .r2"
  ; COPYDATASTRUCT on x64: dwData, cbData, four bytes of padding (System packs structs), lpData.
  System::Call "*(p 0x5A4C4B31, i 18, i 0, p r2) p .r3"
  System::Call "user32::SendMessageTimeoutW(p r0, i ${WM_COPYDATA}, p 0, p r3, i 3, i 5000, *p .r4) p"
  System::Free $3
  System::Free $2
  ; SYNCHRONIZE | PROCESS_TERMINATE
  System::Call "kernel32::OpenProcess(i 0x00100001, i 0, i r1) p .r5"
  ${If} $5 P<> 0
    System::Call "kernel32::WaitForSingleObject(p r5, i 10000) i .r6"
    ${If} $6 <> 0
      DetailPrint "${PRODUCT} did not quit; ending it"
      System::Call "kernel32::TerminateProcess(p r5, i 1)"
      System::Call "kernel32::WaitForSingleObject(p r5, i 5000) i"
    ${EndIf}
    System::Call "kernel32::CloseHandle(p r5)"
  ${EndIf}
FunctionEnd
!macroend
!insertmacro QUIT_RUNNING_COPY ""
!insertmacro QUIT_RUNNING_COPY "un."

Function .onInit
  SetShellVarContext current
  ${GetParameters} $R0
  StrCpy $Passive 0
  StrCpy $RunWhenDone 0
  StrCpy $RunHidden 0
  ClearErrors
  ${GetOptions} $R0 "/PASSIVE" $R1
  ${IfNot} ${Errors}
    StrCpy $Passive 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/RUN" $R1
  ${IfNot} ${Errors}
    StrCpy $RunWhenDone 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/HIDDEN" $R1
  ${IfNot} ${Errors}
    StrCpy $RunHidden 1
  ${EndIf}
  ${If} $Passive == 1
    SetAutoClose true
  ${EndIf}
  Call CheckWebView2
FunctionEnd

Function SkipWhenPassive
  ${If} $Passive == 1
    Abort
  ${EndIf}
FunctionEnd

; The program shows its page in Microsoft's WebView2; without the runtime it cannot start.
Function CheckWebView2
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    Return
  ${EndIf}
  ReadRegStr $0 HKCU "Software\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    Return
  ${EndIf}
  ; Silent and passive installs go on without asking (the program itself says the same at its start).
  ${If} $Passive == 1
    Return
  ${EndIf}
  MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "${PRODUCT} needs Microsoft's Evergreen WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nInstall it from https://developer.microsoft.com/microsoft-edge/webview2/ (the Evergreen Bootstrapper), then start ${PRODUCT}.$\r$\n$\r$\nOK installs ${PRODUCT} now; Cancel stops." /SD IDOK IDOK +2
  Quit
FunctionEnd

Function StartProgram
  ${If} $RunHidden == 1
    Exec '"$INSTDIR\zelkin-laptop.exe" --hidden'
  ${Else}
    Exec '"$INSTDIR\zelkin-laptop.exe"'
  ${EndIf}
FunctionEnd

Section "Program"
  Call QuitRunningCopy
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=zelkin-laptop.exe" "${PROGRAM}"
  File "/oname=WebView2Loader.dll" "${LOADER}"
  File "/oname=zelkin-probe.exe" "${PROBE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\zelkin-laptop.exe" "" "$INSTDIR\zelkin-laptop.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\zelkin-laptop.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Vantorel"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

; Passive and silent installs start the program here (the finish page offers it otherwise).
Function .onInstSuccess
  ${If} $RunWhenDone == 1
    Call StartProgram
  ${EndIf}
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

; The user's data (the roaming folder named after the application identifier, with the web view's
; storage) stays; only the first-run marker goes, so that a later install starts with the computer
; again.
Section "Uninstall"
  Call un.QuitRunningCopy
  Delete "$INSTDIR\zelkin-laptop.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\zelkin-probe.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegValue HKCU "${APPROVED_KEY}" "${PRODUCT}"
  Delete "$APPDATA\${APP_ID}\autostart-chosen"
  ; Last: the entry's going tells that everything else has gone.
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
