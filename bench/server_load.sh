#!/usr/bin/env bash
# Load benchmark of the update server as an operator runs it: starts build/bin/orrery-server on a
# loopback address, fills its folder with eight 4 MiB files, runs server_load_bench (1,000 clients at
# once against one client alone, every file checked byte for byte) and reports the server's peak
# memory. Usage: bench/server_load.sh [build folder] [benchmark options...]; the environment's
# ORRERY_SERVER_THREADS sets the server's event loops (default: its own choice).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ $# -gt 0 ] && shift
bin=$build/bin
for program in orrery-server server_load_bench; do
  [ -x "$bin/$program" ] || { echo "server_load: $bin/$program is missing; build first" >&2; exit 1; }
done

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/files"
for i in 0 1 2 3 4 5 6 7; do head -c 4194304 /dev/urandom > "$work/files/load_$i.bin"; done

ulimit -n 8192 2>/dev/null || true
address=127.0.2.250
threads=()
[ -n "${ORRERY_SERVER_THREADS:-}" ] && threads=(--threads "$ORRERY_SERVER_THREADS")
"$bin/orrery-server" --listen "$address" --port 0 --max-connections 2000 "${threads[@]}" --log "$work/server.log" \
  "$work/files" &
pid=$!
port=
for _ in $(seq 200); do
  port=$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\),.*/\1/p' "$work/server.log" 2>/dev/null | head -1)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "server_load: the server did not start" >&2; exit 1; }
echo "server pid $pid on $address:$port, $(sed -n 's/.*, \([0-9]* event loops*\)$/\1/p' "$work/server.log" | head -1)," \
  "starting at $(awk '/VmRSS/ {print $2}' /proc/$pid/status) KiB"

ORRERY_LOAD_SERVER=$address:$port ORRERY_LOAD_FOLDER=$work/files "$bin/server_load_bench" "$@"

peak=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
echo "server peak memory: $((peak / 1024)) MiB (target < 256 MiB)"
echo "server log: $(wc -l < "$work/server.log") lines, $(grep -c ': sending ' "$work/server.log") downloads answered"
