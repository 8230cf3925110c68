#!/usr/bin/env bash
# Load test of the hook receiver: wrk posts a PostToolUse call to /hook/tool on loopback for a fixed
# time and reports requests per second and latency percentiles.
#
#   bench/hooks/run.sh [build-dir] [seconds] [connections]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
seconds=${2:-10}
connections=${3:-32}
server="$build/bench/hooks/hooks_bench_server"

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/setup installs it)" >&2; exit 1; }
[ -x "$server" ] || { echo "build $server first: cmake --build $build --target hooks_bench_server" >&2; exit 1; }

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$server" "$port" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true' EXIT

for _ in $(seq 100); do
  curl -sf --noproxy '*' "http://127.0.0.1:$port/health" >/dev/null && break
  sleep 0.05
done

# The URL names localhost, as the installed hook entries do; the receiver refuses other host names.
wrk --threads 4 --connections "$connections" --duration "${seconds}s" --latency \
  --script "$here/post_tool.lua" "http://localhost:$port/hook/tool"

kill -INT "$server_pid"
wait "$server_pid" || true
trap - EXIT
