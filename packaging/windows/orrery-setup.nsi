; The players' setup program: the launcher into the 32-bit Program Files folder, a Start menu entry
; "Quenby", and an uninstaller in the system's list of programs. Silent with /S, both ways.
; makensis -DVERSION=1.0.0 -DLAUNCHER=path/orrery.exe -DOUTFILE=path/OrrerySetup-1.0.0.exe
Unicode true
!ifndef VERSION | LAUNCHER | OUTFILE
  !error "define VERSION, LAUNCHER and OUTFILE"
!endif

!define PRODUCT "Quenby"
!define PUBLISHER "Haldenworks"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES32\${PRODUCT}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; A running launcher keeps its program file open, and Windows refuses to open a running program
; for writing: then nothing is touched and the player is told to close it first.
!macro StopIfLauncherRuns
  ${If} ${FileExists} "$INSTDIR\orrery.exe"
    ClearErrors
    FileOpen $0 "$INSTDIR\orrery.exe" a
    ${If} ${Errors}
      MessageBox MB_ICONSTOP|MB_OK "${PRODUCT} is running. Close it, then try again." /SD IDOK
      Abort "${PRODUCT} is running."
    ${EndIf}
    FileClose $0
  ${EndIf}
!macroend

Function .onInit
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetShellVarContext all
FunctionEnd

Section "${PRODUCT}"
  !insertmacro StopIfLauncherRuns
  SetOutPath "$INSTDIR"
  File "/oname=orrery.exe" "${LAUNCHER}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\orrery.exe" "" "$INSTDIR\orrery.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\orrery.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; The launcher's data folder is Orrery or else Brindle in the common application-data folder. Its
; downloaded library goes (with an update's leftovers); its log and the folder stay.
!macro RemoveDownloadedLibrary folder
  Delete "$APPDATA\${folder}\Brindle.dll"
  Delete "$APPDATA\${folder}\Brindle.tmp"
  Delete "$APPDATA\${folder}\Brindle.sig"
!macroend

Section "Uninstall"
  !insertmacro StopIfLauncherRuns
  ; The launcher's uninstall run lets the portal library clean up without contacting a server.
  ${If} ${FileExists} "$INSTDIR\orrery.exe"
    ExecWait '"$INSTDIR\orrery.exe" /uninst'
  ${EndIf}
  Delete "$INSTDIR\orrery.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  !insertmacro RemoveDownloadedLibrary "Orrery"
  !insertmacro RemoveDownloadedLibrary "Brindle"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
