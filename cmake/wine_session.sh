#!/bin/sh
# The Wine session of a Windows build's test run. "start PREFIX" makes the private prefix when it is
# missing and starts one wineserver that stays for the run (and at most a minute after its last
# program); "stop PREFIX" ends it. The server's output goes nowhere, so it never holds a test's open.
set -eu
action=$1
export WINEPREFIX=$2
export WINEDEBUG=-all
# No Mono or Gecko: the tests need neither, and their installers would ask on a display.
export WINEDLLOVERRIDES="mscoree,mshtml="
case $action in
  start)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wine wineboot --init </dev/null >/dev/null 2>&1
      wineserver -w
    fi
    wineserver -p60 </dev/null >/dev/null 2>&1
    echo "Wine session in $WINEPREFIX" ;;
  stop)
    wineserver -k 2>/dev/null || true ;;
  *)
    echo "usage: wine_session.sh start|stop PREFIX" >&2; exit 2 ;;
esac
