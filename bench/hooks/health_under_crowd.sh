#!/usr/bin/env bash
# /health latency while a crowd of peers holds connections to the hook receiver: hooks_crowd opens
# the idle (and trickling) connections, then wrk asks for /health on a few connections of its own.
#
#   bench/hooks/health_under_crowd.sh [build-dir] [seconds] [idle] [trickling] [server-binary]
#
# The last argument runs another build of hooks_bench_server (an older one, to compare).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
seconds=${2:-10}
idle=${3:-2000}
trickling=${4:-0}
server=${5:-"$build/bench/hooks/hooks_bench_server"}
crowd="$build/bench/hooks/hooks_crowd"

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup installs it)" >&2; exit 1; }
for program in "$server" "$crowd"; do
  [ -x "$program" ] || { echo "build $program first: cmake --build $build --target hooks_bench_server hooks_crowd" >&2; exit 1; }
done

# Both the server and the crowd hold thousands of descriptors.
ulimit -n "$(ulimit -Hn)"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$server" "$port" &
server_pid=$!
crowd_pid=
trap 'kill "$server_pid" $crowd_pid 2>/dev/null || true' EXIT

for _ in $(seq 100); do
  curl -sf --noproxy '*' "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.05
done

crowd_out=$(mktemp)
"$crowd" "$port" "$idle" "$trickling" >"$crowd_out" &
crowd_pid=$!
for _ in $(seq 200); do
  grep -q 'crowd in place' "$crowd_out" && break
  sleep 0.05
done
sleep 1
cat "$crowd_out"

wrk --threads 1 --connections 4 --duration "${seconds}s" --timeout 10s --latency \
  "http://localhost:$port/health"

kill -INT "$crowd_pid"
wait "$crowd_pid" || true
cat "$crowd_out"
rm -f "$crowd_out"
kill -INT "$server_pid"
wait "$server_pid" || true
trap - EXIT
