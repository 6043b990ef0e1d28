#!/usr/bin/env bash
# Start-up time of the launcher: from starting build/bin/orrery to the call of the portal's
# BeginOrrery, with a current library in the data folder and one answering update server on
# loopback. The floor, measured in the same run and interleaved with it, is orrery-portal-run: a
# program that only starts, loads the same library by its full path and calls it.
# Target: the launcher's median at most 250 ms above the floor's median.
#
# Usage: bench/startup.sh [RUNS]   (default 20; build folder from ORRERY_BUILD_DIR, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORRERY_BUILD_DIR:-build}
runs=${1:-20}
target_ms=250

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
ninja -C "$build" orrery orrery-server orrery-portal-run portal_variants >/dev/null
bin=$(cd "$build/bin" && pwd)
library=$(cd "$build/tests/portal" && pwd)/Brindle-timed.dll

work=$(mktemp -d "${TMPDIR:-/tmp}/orrery-startup.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/served/Brindle" "$work/common/Brindle" "$work/registry" "$work/home"
cp "$library" "$work/served/Brindle/Brindle.dll"
cp "$library" "$work/common/Brindle/Brindle.dll"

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

export ORRERY_COMMON_APPDATA="$work/common" ORRERY_SERVER="$address" ORRERY_UI=none
export ORRERY_REGISTRY_DIR="$work/registry" ORRERY_KEY_DIR="$work/home/keys" HOME="$work/home"

# Microseconds from the start of the program to its call of BeginOrrery.
measure() {
  local start output called
  start=${EPOCHREALTIME/./}
  output=$("$@" 2>/dev/null) || { echo "startup: '$*' failed" >&2; exit 1; }
  called=$(sed -n 's/^BeginOrrery called at \([0-9]*\) us$/\1/p' <<<"$output")
  [ -n "$called" ] || { echo "startup: '$*' did not call BeginOrrery" >&2; exit 1; }
  echo $((called - start))
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

measure "$bin/orrery" >/dev/null  # warm the page cache and the server's CRC cache
floor=()
launcher=()
for _ in $(seq "$runs"); do
  floor+=("$(measure "$bin/orrery-portal-run" "$work/common/Brindle/Brindle.dll")")
  launcher+=("$(measure "$bin/orrery")")
done
if grep -q "Downloading Public File" "$work/common/Brindle/LogFile.txt"; then
  echo "startup: the launcher downloaded the library; the measurement is not of a current library" >&2
  exit 1
fi

floor_us=$(printf '%s\n' "${floor[@]}" | median)
launcher_us=$(printf '%s\n' "${launcher[@]}" | median)
above_ms=$(awk -v l="$launcher_us" -v f="$floor_us" 'BEGIN { printf "%.1f", (l - f) / 1000 }')
printf 'start-up to BeginOrrery, median of %d runs each (server %s, current library)\n' "$runs" "$address"
printf '  floor (orrery-portal-run): %8.1f ms\n' "$(awk -v v="$floor_us" 'BEGIN { print v / 1000 }')"
printf '  launcher (orrery):         %8.1f ms\n' "$(awk -v v="$launcher_us" 'BEGIN { print v / 1000 }')"
printf '  launcher - floor:          %8.1f ms (target at most %d ms)\n' "$above_ms" "$target_ms"
if awk -v a="$above_ms" -v t="$target_ms" 'BEGIN { exit !(a <= t) }'; then
  echo "  within target"
else
  echo "  OVER TARGET"
  exit 1
fi
