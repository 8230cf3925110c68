#!/bin/sh
# Start-up time of vesperline-agent-memory: mean wall time of `--help` over many runs, beside /bin/true
# and beside any other builds of the program given after the run count (e.g. one from before a change).
# Usage: bench/agent-memory/startup_time.sh <path of vesperline-agent-memory> [runs] [other builds...]
set -eu
program=${1:?path of vesperline-agent-memory}
runs=${2:-500}
shift
if [ $# -gt 0 ]; then shift; fi
if command -v hyperfine >/dev/null 2>&1; then
  others=""
  for other in "$@"; do others="$others|$other --help"; done
  IFS='|'
  # shellcheck disable=SC2086
  exec hyperfine --warmup 20 --runs "$runs" -N /bin/true "$program --help" ${others#|}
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
for p in "$program" "$@"; do
  total=$(loop "$p" --help)
  echo "$p --help: $(((total - base) / 1000)) us per run above /bin/true ($((total / 1000)) us in all, $runs runs)"
done
