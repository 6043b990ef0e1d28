#!/bin/sh
# The Wine session of a Windows build's test run. "start PREFIX" makes the private prefix when it is
# missing, starts one wineserver for the run and a keeper program (cmd.exe waiting on a pipe) that
# holds the session open; "stop PREFIX" ends them. Wine starts its system processes (services.exe,
# rpcss.exe, ...) with the first program of a session, and they inherit that program's output: were
# a test program the first, CTest would wait for them to end before it saw the test finish. Started
# here, they write nowhere. A session cut short ends by itself within the hour.
set -eu
action=$1
export WINEPREFIX=$2
export WINEDEBUG=-all
# No Mono or Gecko: the tests need neither, and their installers would ask on a display.
export WINEDLLOVERRIDES="mscoree,mshtml="
keeper=$WINEPREFIX/session-keeper
case $action in
  start)
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wine wineboot --init </dev/null >/dev/null 2>&1
      wineserver -w
    fi
    wineserver -p60 </dev/null >/dev/null 2>&1 || true
    rm -f "$keeper.fifo"
    mkfifo "$keeper.fifo"
    wine cmd.exe <"$keeper.fifo" >/dev/null 2>&1 &
    sleep 3600 >"$keeper.fifo" 2>/dev/null </dev/null &
    echo $! >"$keeper.pid"
    # Returns once the system processes run.
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1
    echo "Wine session in $WINEPREFIX" ;;
  stop)
    if [ -f "$keeper.pid" ]; then
      kill "$(cat "$keeper.pid")" 2>/dev/null || true
      rm -f "$keeper.pid" "$keeper.fifo"
    fi
    wineserver -k 2>/dev/null || true ;;
  *)
    echo "usage: wine_session.sh start|stop PREFIX" >&2; exit 2 ;;
esac
