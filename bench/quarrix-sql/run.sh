#!/usr/bin/env bash
# Runs the SQL benchmarks of the database extension on the reference corpus, then the start-up time of
# vesperline-agent-memory beside /bin/true.
#
#   bench/quarrix-sql/run.sh [build dir (default: build)] [runs (default: 5)] [DuckDB threads (default: 1)]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}
threads=${3:-1}
shared=${VL_SHARED_BENCH:-$(cd "$root/.." && pwd)/shared/bench}
work=$build/quarrix-sql-work
mkdir -p "$work"
[ -s "$work/corpus.jsonl" ] || zstd -q -dc "$shared/fts-corpus.jsonl.zst" > "$work/corpus.jsonl"

ninja -C "$build" -j3 quarrix_sql_read_bench quarrix_sql_write_bench vesperline-agent-memory >&2
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
"$build/bench/quarrix-sql/quarrix_sql_read_bench" "$work/corpus.jsonl" "$shared/fts-queries.txt" "$work" "$runs" "$threads"
"$build/bench/quarrix-sql/quarrix_sql_write_bench" "$work/corpus.jsonl" "$work" "$(( runs < 3 ? runs : 3 ))"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"

# Start-up: `--help`, and `search` without a desktop app (an empty home: it stops at the missing endpoint
# file), beside /bin/true.
program=$build/bin/vesperline-agent-memory
mkdir -p "$work/home"
if command -v hyperfine >/dev/null 2>&1; then
  HOME=$work/home hyperfine -N -i --warmup 20 --runs 300 --style basic /bin/true "$program --help" \
    "$program search startup --all-projects"
else
  loop() {
    local start end i=0
    start=$(date +%s%N)
    while [ "$i" -lt 300 ]; do "$@" >/dev/null 2>&1 || true; i=$((i + 1)); done
    end=$(date +%s%N)
    echo "$(( (end - start) / 300 / 1000 )) µs"
  }
  echo "/bin/true: $(loop /bin/true)"
  echo "--help: $(loop "$program" --help)"
  echo "search: $(HOME=$work/home loop "$program" search startup --all-projects)"
fi
