#!/usr/bin/env bash
# `make demo`: the main job between two local servers. Starts a source and a destination
# redis-server in a temporary directory, fills the source with a small mixed data set, runs ferrowd
# in replica-of mode between them with its log on the terminal (the full synchronisation's progress
# lines, then the live stream), writes a few keys to the source every second, and on Ctrl-C sends
# ferrowd SIGTERM, waits for its drain, compares both data sets and stops the servers.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${FERROWD_BIN:-$here/build/release/ferrowd}
keys=${DEMO_KEYS:-20000}

for tool in redis-server redis-cli; do
  command -v "$tool" >/dev/null || { echo "demo: $tool is missing (make test installs it)" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "demo: $bin is missing (run make first)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ferrowd-demo.XXXXXX")
pids=()
ferrowd_pid=""
writer_pid=""

cleanup() {
  trap - EXIT INT TERM
  [ -n "$writer_pid" ] && kill "$writer_pid" 2>/dev/null || true
  [ -n "$ferrowd_pid" ] && kill -KILL "$ferrowd_pid" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback port nothing listens on (the connection is refused).
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 30000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

start_server() {  # name port
  mkdir -p "$work/$1"
  # Each child in a session of its own: Ctrl-C reaches this script only, which stops them in order.
  setsid redis-server --bind 127.0.0.1 --port "$2" --dir "$work/$1" --save '' --appendonly no \
    --enable-debug-command yes --repl-diskless-sync-delay 0 --logfile "$work/$1/server.log" &
  pids+=($!)
  for _ in $(seq 100); do
    redis-cli -p "$2" ping >/dev/null 2>&1 && return
    sleep 0.1
  done
  echo "demo: $1 server did not start" >&2
  exit 1
}

src_port=$(free_port)
start_server source "$src_port"
dst_port=$(free_port)
while [ "$dst_port" = "$src_port" ]; do dst_port=$(free_port); done
start_server destination "$dst_port"
echo "demo: source on 127.0.0.1:$src_port, destination on 127.0.0.1:$dst_port, files in $work"

echo "demo: filling the source with $keys keys of every common type"
for ((i = 0; i < keys; i++)); do
  case $((i % 6)) in
    0) echo "SET demo:str:$i value-$i" ;;
    1) echo "RPUSH demo:list:$i a$i b$i c$i" ;;
    2) echo "HSET demo:hash:$i f1 v$i f2 $i" ;;
    3) echo "SADD demo:set:$i m1 m$i" ;;
    4) echo "ZADD demo:zset:$i 1 one $i member$i" ;;
    5) echo "INCRBY demo:counter:$i $i" ;;
  esac
done | redis-cli -p "$src_port" >/dev/null
redis-cli -p "$src_port" XADD demo:stream '*' event start >/dev/null

echo "demo: starting ferrowd (Ctrl-C stops it with SIGTERM)"
setsid "$bin" -d "redis://127.0.0.1:$dst_port" -s "1:0:redis://127.0.0.1:$src_port" -b 1 -L info \
  --config_path "$work" &
ferrowd_pid=$!

# The live stream: a few writes every second.
(
  n=0
  while sleep 1; do
    n=$((n + 1))
    redis-cli -p "$src_port" SET "demo:tick:$n" "$(date +%T)" >/dev/null
    redis-cli -p "$src_port" INCR demo:ticks >/dev/null
    redis-cli -p "$src_port" RPUSH demo:sequence "$n" >/dev/null
  done
) &
writer_pid=$!

stopping=0
on_interrupt() {
  stopping=1
  kill "$writer_pid" 2>/dev/null || true
  wait "$writer_pid" 2>/dev/null || true
  writer_pid=""
  echo
  echo "demo: sending SIGTERM to ferrowd and waiting for its drain"
  kill -TERM "$ferrowd_pid" 2>/dev/null || true
}
trap on_interrupt INT TERM

status=0
while :; do
  if wait "$ferrowd_pid"; then status=0; else status=$?; fi
  # A wait cut by the interrupt returns above 128 while ferrowd still runs.
  kill -0 "$ferrowd_pid" 2>/dev/null || break
done
ferrowd_pid=""
echo "demo: ferrowd exited with code $status"

if [ "$stopping" = 1 ]; then
  src=$(redis-cli -p "$src_port" DEBUG DIGEST)
  dst=$(redis-cli -p "$dst_port" DEBUG DIGEST)
  echo "demo: source digest      $src ($(redis-cli -p "$src_port" DBSIZE) keys)"
  echo "demo: destination digest $dst ($(redis-cli -p "$dst_port" DBSIZE) keys)"
  [ "$src" = "$dst" ] && echo "demo: the destination equals the source" ||
    echo "demo: the data sets differ"
fi
