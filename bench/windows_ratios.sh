#!/usr/bin/env bash
# The Windows edition under Wine against the Linux edition, in one run: CRC-32 and frame figures
# from orrery-edition-timing of each, then the time orrery-fetch of each takes to download one file
# from the Linux orrery-server on loopback (message-based and streamed; median of three). Prints
# each figure and the ratio Windows / Linux. Wine is not Windows: the ratios say what Wine costs,
# not how fast the Windows edition is on Windows.
# Usage: bench/windows_ratios.sh [LINUX-BUILD] [WINDOWS-BUILD] [MiB, default 16]   (both built)
set -euo pipefail
cd "$(dirname "$0")/.."
linux=${1:-build}
windows=${2:-build-windows}
mib=${3:-16}
for program in "$linux/bin/orrery-edition-timing" "$linux/bin/orrery-fetch" "$linux/bin/orrery-server" \
               "$windows/bin/orrery-edition-timing.exe" "$windows/bin/orrery-fetch.exe"; do
  [ -f "$program" ] || { echo "windows_ratios: $program is missing; build first" >&2; exit 1; }
done
prefix=$(cd "$windows" && pwd)/wine-prefix
export WINEPREFIX=$prefix WINEDEBUG=-all
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  cmake/wine_session.sh stop "$prefix" >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cmake/wine_session.sh start "$prefix" >/dev/null

ratio() {  # label, Linux figure, Windows figure, unit
  awk -v l="$2" -v w="$3" -v what="$1" -v unit="$4" \
    'BEGIN { printf "%-30s Linux %9.3f  Windows/Wine %9.3f %-6s  Windows/Linux %6.3f\n", what, l, w, unit, w / l }'
}

echo "== CRC-32 and frames (MiB/s, median of five)"
"$linux/bin/orrery-edition-timing" >"$work/linux.txt"
wine "$windows/bin/orrery-edition-timing.exe" | tr -d '\r' >"$work/windows.txt"
while read -r name figure; do
  ratio "$name" "$figure" "$(awk -v n="$name" '$1 == n { print $2 }' "$work/windows.txt")" MiB/s
done <"$work/linux.txt"

mkdir -p "$work/files/bench" "$work/keys" "$work/out"
head -c $((mib * 1048576)) /dev/urandom >"$work/files/bench/big.bin"
export ORRERY_KEY_DIR=$work/keys ORRERY_REGISTRY_DIR=$work/registry ORRERY_UI=none
"$linux/bin/orrery-server" --listen 127.0.6.3 --port 0 --log "$work/server.log" "$work/files" &
server_pid=$!
port=
for _ in $(seq 200); do
  port=$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\),.*/\1/p' "$work/server.log" 2>/dev/null | head -1)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "windows_ratios: orrery-server did not start" >&2; exit 1; }

fetch_seconds() {  # program runner..., then the kind's options; prints the median wall time of three
  local times=()
  for _ in 1 2 3; do
    local start end
    start=$(date +%s.%N)
    "$@" --port "$port" 127.0.6.3 'bench\big.bin' "$work/out/big.bin" >/dev/null 2>"$work/fetch.err" ||
      { cat "$work/fetch.err" >&2; exit 1; }
    end=$(date +%s.%N)
    cmp -s "$work/out/big.bin" "$work/files/bench/big.bin" || { echo "windows_ratios: the copy differs" >&2; exit 1; }
    times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')")
  done
  printf '%s\n' "${times[@]}" | sort -g | sed -n 2p
}

echo "== orrery-fetch of a $mib MiB file from orrery-server on loopback (seconds, median of three)"
for kind in messages streamed; do
  option=()
  [ "$kind" = streamed ] && option=(--streamed)
  l=$(fetch_seconds "$linux/bin/orrery-fetch" "${option[@]}")
  w=$(fetch_seconds wine "$windows/bin/orrery-fetch.exe" "${option[@]}")
  ratio "download $kind" "$l" "$w" s
done
