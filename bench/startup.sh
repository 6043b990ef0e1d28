#!/usr/bin/env bash
# Start-up time of the launcher: from starting build/bin/orrery to the call of the portal's
# BeginOrrery, with one answering update server on loopback, in two cases: a current library in the
# data folder, and a data folder without one, so that the launcher first downloads the library and
# its publisher's signature and checks both. The floor, measured in the same run and interleaved
# with both, is orrery-portal-run: a program that only starts, loads the same library by its full
# path and calls it. Each launcher run also counts the timer ticks its dialogs saw (the window
# backend's trace, ORRERY_UI_TRACE).
# Targets: the launcher's median at most 15 ms above the floor's with a current library, and at
# most 40 ms above it when it downloads first.
#
# With --windows the launcher and the floor are the Windows programs of a Windows build
# (ORRERY_WINDOWS_BUILD_DIR, default build-windows: orrery.exe and orrery-portal-run.exe) under Wine,
# in a private temporary Wine prefix, against the same Linux server; the figures above the floor
# compare with the Linux ones, the absolute times are Wine's.
#
# Usage: bench/startup.sh [--windows] [RUNS]   (default 20; build folder from ORRERY_BUILD_DIR, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORRERY_BUILD_DIR:-build}
windows_build=${ORRERY_WINDOWS_BUILD_DIR:-build-windows}
windows=0
if [ "${1:-}" = --windows ]; then windows=1; shift; fi
runs=${1:-20}
current_target_ms=15
download_target_ms=40

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
ninja -C "$build" orrery orrery-server orrery-reg orrery-portal-run portal_variants >/dev/null
bin=$(cd "$build/bin" && pwd)
library=$(cd "$build/tests/portal" && pwd)/Brindle-timed.dll
if [ $windows = 1 ]; then
  if [ ! -f "$windows_build/build.ninja" ]; then
    mkdir -p "$windows_build"
    cmake -S . -B "$windows_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/windows-i686.cmake >/dev/null
  fi
  ninja -C "$windows_build" orrery orrery-portal-run portal_variants >/dev/null
  windows_bin=$(cd "$windows_build/bin" && pwd)
  library=$(cd "$windows_build/tests/portal" && pwd)/Brindle-timed.dll
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/orrery-startup.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ $windows = 1 ]; then WINEPREFIX="$work/wine-prefix" wineserver -k 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/served/Brindle" "$work/current/Brindle" "$work/download/Brindle" "$work/registry" "$work/home" \
  "$work/publisher"
cp "$library" "$work/served/Brindle/Brindle.dll"
cp "$library" "$work/current/Brindle/Brindle.dll"

# The publisher's signature over the served library, as scripts/demo makes it, and the launcher's
# trust in the publisher's key (registry value PublisherKey).
sign_served_library() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/publisher/key.pem" 2>/dev/null
  # The last 65 bytes of the public key's DER form are the uncompressed point (04, X, Y).
  public_key=$(openssl pkey -in "$work/publisher/key.pem" -pubout -outform DER | tail -c 65 | od -An -v -tx1 | tr -d ' \n')
  openssl dgst -sha256 -sign "$work/publisher/key.pem" -out "$work/served/Brindle/Brindle.dll.sig" \
    "$work/served/Brindle/Brindle.dll"
  if [ $windows = 1 ]; then
    # The 32-bit view of the prefix's registry, where the 32-bit launcher reads.
    wine reg add 'HKLM\Software\Haldenworks\Orrery' /v PublisherKey /t REG_BINARY /d "$public_key" /f /reg:32 >/dev/null
  else
    "$bin/orrery-reg" add 'HKLM\Software\Haldenworks\Orrery' /v PublisherKey /t REG_BINARY /d "$public_key" /f >/dev/null
  fi
}
if [ $windows = 1 ]; then
  export WINEPREFIX="$work/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  wine wineboot --init </dev/null >/dev/null 2>&1
  wineserver -w
  # One Wine server for the whole run, as on a machine whose Wine is already up.
  wineserver -p </dev/null >/dev/null 2>&1
fi
export ORRERY_REGISTRY_DIR="$work/registry"
sign_served_library

address=
for candidate in 127.0.4.200 127.0.4.201 127.0.4.202 127.0.4.203 127.0.4.204; do
  : >"$work/server.log"
  "$bin/orrery-server" --listen "$candidate" --port 60003 --log "$work/server.log" "$work/served" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 100); do
    if grep -q "listening on" "$work/server.log" 2>/dev/null; then address=$candidate; break; fi
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$address" ] && break
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done
[ -n "$address" ] || { echo "startup: the server did not start: $(cat "$work/server.err")" >&2; exit 1; }

export ORRERY_SERVER="$address" ORRERY_UI=none ORRERY_KEY_DIR="$work/home/keys" HOME="$work/home"

# Microseconds from the start of the program to its call of BeginOrrery; the ticks its dialogs saw
# are left in $work/ticks.
measure() {
  local start output called
  start=${EPOCHREALTIME/./}
  output=$("$@" 2>"$work/stderr") || { echo "startup: '$*' failed: $(cat "$work/stderr")" >&2; exit 1; }
  called=$(tr -d '\r' <<<"$output" | sed -n 's/^BeginOrrery called at \([0-9]*\) us$/\1/p')
  [ -n "$called" ] || { echo "startup: '$*' did not call BeginOrrery" >&2; exit 1; }
  tr -d '\r' <"$work/stderr" | grep -c '^ui: tick ' >"$work/ticks" || true
  echo $((called - start))
}

# The programs and folders as the edition names them (Wine's drive Z: is the Linux root).
if [ $windows = 1 ]; then
  launcher=(wine "$windows_bin/orrery.exe")
  floor_program=(wine "$windows_bin/orrery-portal-run.exe" "Z:${work//\//\\}\\current\\Brindle\\Brindle.dll")
  common() { printf 'Z:%s' "${work//\//\\}\\$1"; }
else
  launcher=("$bin/orrery")
  floor_program=("$bin/orrery-portal-run" "$work/current/Brindle/Brindle.dll")
  common() { printf '%s' "$work/$1"; }
fi
# The launcher with a current library in its data folder.
current() { ORRERY_COMMON_APPDATA="$(common current)" ORRERY_UI_TRACE=1 measure "${launcher[@]}"; }
# The launcher with none: it downloads the library and its signature first.
download() {
  rm -f "$work/download/Brindle/Brindle.dll"
  ORRERY_COMMON_APPDATA="$(common download)" ORRERY_UI_TRACE=1 measure "${launcher[@]}"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
ms() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1000 }'; }

# Warm the page cache and the server's CRC cache.
current >/dev/null
download >/dev/null
floor=()
current_us=()
download_us=()
current_ticks=()
download_ticks=()
for _ in $(seq "$runs"); do
  floor+=("$(measure "${floor_program[@]}")")
  current_us+=("$(current)")
  current_ticks+=("$(cat "$work/ticks")")
  download_us+=("$(download)")
  download_ticks+=("$(cat "$work/ticks")")
done
if grep -q "Downloading Public File" "$work/current/Brindle/LogFile.txt"; then
  echo "startup: the launcher downloaded the library; the measurement is not of a current library" >&2
  exit 1
fi
installed=$(grep -c "downloaded successfully" "$work/download/Brindle/LogFile.txt" || true)
if [ "$installed" -ne $((runs + 1)) ]; then
  echo "startup: $installed of $((runs + 1)) download runs put a checked library in place" >&2
  exit 1
fi

floor_median=$(printf '%s\n' "${floor[@]}" | median)
status=0
edition=Linux
[ $windows = 1 ] && edition="Windows, under Wine"
printf 'start-up to BeginOrrery (%s), median of %d runs each (server %s)\n' "$edition" "$runs" "$address"
printf '  floor (orrery-portal-run):      %8s ms\n' "$(ms "$floor_median")"
report() {
  local name=$1 target=$2 median_us above
  shift 2
  median_us=$(printf '%s\n' "$@" | median)
  above=$(awk -v l="$median_us" -v f="$floor_median" 'BEGIN { printf "%.1f", (l - f) / 1000 }')
  printf '  launcher, %-20s %8s ms, %6s ms above the floor (target at most %d ms)' "$name:" "$(ms "$median_us")" "$above" "$target"
  if awk -v a="$above" -v t="$target" 'BEGIN { exit !(a <= t) }'; then echo; else echo "  OVER TARGET"; status=1; fi
}
report "current library" "$current_target_ms" "${current_us[@]}"
echo "    timer ticks per run: ${current_ticks[*]}"
report "downloads first" "$download_target_ms" "${download_us[@]}"
echo "    timer ticks per run: ${download_ticks[*]}"
exit $status
