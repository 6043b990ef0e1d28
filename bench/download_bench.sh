#!/usr/bin/env bash
# Download benchmark: one file fetched by the launcher's connection from build/bin/orrery-server,
# message-based and streamed, against curl fetching the same file from nginx (the anchor), each
# into a file, all on loopback in one run; then the peak memory of a process downloading a 1 GiB
# file both ways. Installs nginx and curl when they are missing (Debian).
# Usage: bench/download_bench.sh [build folder] [MiB for the speed runs, default 512]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
mib=${2:-512}
bin=$build/bin
for program in orrery-server download_bench; do
  [ -x "$bin/$program" ] || { echo "download_bench: $bin/$program is missing; build first" >&2; exit 1; }
done
if ! command -v nginx >/dev/null || ! command -v curl >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-light curl >/dev/null
fi
nginx=$(command -v nginx)

work=$(mktemp -d)
# The copies go to a memory file system when there is one, so that the disk's write-back, which
# other work on the machine shares, does not decide the figures; ORRERY_BENCH_OUT overrides.
if [ -n "${ORRERY_BENCH_OUT:-}" ]; then
  out=$(mktemp -d -p "$ORRERY_BENCH_OUT")
elif [ -d /dev/shm ] && [ -w /dev/shm ]; then
  out=$(mktemp -d -p /dev/shm)
else
  out=$work/out
fi
server_pid=
nginx_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work" "$out"
}
trap cleanup EXIT
mkdir -p "$work/files/bench" "$out" "$work/nginx" "$work/keys"
export ORRERY_KEY_DIR=$work/keys

make_file() {  # path, MiB: incompressible bytes, made quickly
  head -c $(($2 * 1048576)) /dev/urandom > "$1"
}

# nginx on 127.0.6.1 with a private configuration; the next port when one is taken.
nginx_address=127.0.6.1
nginx_port=
for port in $(seq 18080 18099); do
  cat > "$work/nginx/nginx.conf" <<EOF
user root;
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { application/octet-stream bin; }
  server { listen $nginx_address:$port; root $work/files; }
}
EOF
  "$nginx" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  nginx_pid=$!
  sleep 0.3
  if kill -0 "$nginx_pid" 2>/dev/null; then nginx_port=$port; break; fi
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
done
[ -n "$nginx_port" ] || { echo "download_bench: nginx did not start" >&2; cat "$work/nginx/error.log" >&2; exit 1; }

server_address=127.0.6.2
"$bin/orrery-server" --listen "$server_address" --port 0 --log "$work/server.log" "$work/files" &
server_pid=$!
server_port=
for _ in $(seq 200); do
  server_port=$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\),.*/\1/p' "$work/server.log" 2>/dev/null | head -1)
  [ -n "$server_port" ] && break
  sleep 0.05
done
[ -n "$server_port" ] || { echo "download_bench: orrery-server did not start" >&2; exit 1; }

run() {  # MiB, arguments...
  local size=$1; shift
  make_file "$work/files/bench/big.bin" "$size"
  curl --silent --fail --output /dev/null "http://$nginx_address:$nginx_port/bench/big.bin" ||
    { echo "download_bench: nginx does not serve the file" >&2; exit 1; }
  ORRERY_DOWNLOAD_SERVER=$server_address:$server_port \
  ORRERY_DOWNLOAD_URL=http://$nginx_address:$nginx_port/bench/big.bin \
  ORRERY_DOWNLOAD_NAME='bench\big.bin' \
  ORRERY_DOWNLOAD_FOLDER=$out \
  ORRERY_DOWNLOAD_BYTES=$((size * 1048576)) \
    "$bin/download_bench" "$@"
}

echo "== copies written to $out"
echo "== $mib MiB file: curl from nginx ($nginx_address:$nginx_port) against the connection from orrery-server ($server_address:$server_port)"
run "$mib"
echo
echo "== peak memory while downloading a 1 GiB file"
run 1024 --memory-only
