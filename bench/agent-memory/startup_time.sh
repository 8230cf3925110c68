#!/bin/sh
# Start-up time of vesperline-agent-memory: mean wall time of `--help` over many runs.
# Usage: bench/agent-memory/startup_time.sh <path of vesperline-agent-memory> [runs]
set -eu
program=${1:?path of vesperline-agent-memory}
runs=${2:-500}
if command -v hyperfine >/dev/null 2>&1; then
  exec hyperfine --warmup 20 --runs "$runs" -N "$program --help"
fi
# Subtract the cost of the loop itself, measured with /bin/true.
loop() {
  start=$(date +%s%N)
  i=0
  while [ "$i" -lt "$runs" ]; do "$@" >/dev/null; i=$((i + 1)); done
  end=$(date +%s%N)
  echo $(((end - start) / runs))
}
base=$(loop /bin/true)
total=$(loop "$program" --help)
echo "vesperline-agent-memory --help: $(((total - base) / 1000)) us per run above /bin/true ($((total / 1000)) us in all, $runs runs)"
