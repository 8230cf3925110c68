#!/usr/bin/env bash
# Indexes the reference corpus through the index writer (default options) and through the segment writer
# directly, runs every query kind and the counts on both indexes, and runs the Xapian and SQLite FTS5
# anchors on the same corpus and queries, alternating the engines round by round on one pinned core.
# Prints every program's JSON line, then one table of medians over the rounds with the goals and ratios.
#
#   bench/quarrix-engine/run.sh [build dir (build)] [core (2)] [reps (10)] [rounds (3)] [thread cores (0-7)]
#
# The anchors are compiled from ../shared/bench/anchors into <build>/anchors; nothing of theirs is kept
# in the tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
core=${2:-2}
reps=${3:-10}
rounds=${4:-3}
thread_cores=${5:-0-7}
shared=${VL_SHARED_BENCH:-$(cd "$root/.." && pwd)/shared/bench}
work=$build/anchors
out=$build/bench-data/quarrix-engine
mkdir -p "$work" "$out"
rm -f "$out"/*.json
pin="taskset -c $core"

ninja -C "$build" quarrix_engine_bench >&2
. "$root/bench/common/anchors.sh"
prepare_anchors "$work" "$shared"
corpus=$work/corpus.jsonl
queries=$shared/fts-queries.txt
bench=$build/bench/quarrix-engine/quarrix_engine_bench

$pin "$work/xapian_bench" index "$corpus" "$work/xapian-idx" | tee "$out/xapian-index.json"
$pin "$work/fts5_bench" index "$corpus" "$work/fts5.db" contentless | tee "$out/fts5-index.json"
"$work/xapian_bench" counts "$work/xapian-idx" "$queries" > "$out/xapian-counts.tsv"
"$work/fts5_bench" counts "$work/fts5.db" "$queries" > "$out/fts5-counts.tsv"

for r in $(seq 1 "$rounds"); do
  $pin "$bench" index-writer "$corpus" "$out/writer-idx" 1 | tee -a "$out/index-writer.json"
  rm -rf "$out/direct-idx"
  $pin "$bench" index-direct "$corpus" "$out/direct-idx" | tee -a "$out/index-direct.json"
  $pin "$bench" query "$out/writer-idx" "$corpus" "$queries" "$reps" | tee -a "$out/query-writer.json" | cut -c1-400
  $pin "$bench" query "$out/direct-idx" "$corpus" "$queries" "$reps" | tee -a "$out/query-direct.json" | cut -c1-400
  $pin "$work/xapian_bench" query "$work/xapian-idx" "$queries" "$reps" | tee -a "$out/xapian-query.json"
  $pin "$work/xapian_bench" count "$work/xapian-idx" "$queries" "$reps" | tee -a "$out/xapian-count.json"
  $pin "$work/fts5_bench" query "$work/fts5.db" "$queries" "$reps" | tee -a "$out/fts5-query.json"
  $pin "$work/fts5_bench" count "$work/fts5.db" "$queries" "$reps" | tee -a "$out/fts5-count.json"
done
rm -rf "$out/deletes-idx" && cp -r "$out/writer-idx" "$out/deletes-idx"
$pin "$bench" deletes "$out/deletes-idx" "$corpus" "$queries" "$reps" module | tee "$out/deletes.json"
# The writer's thread curve: N indexing threads on the cores given (not one core: they are meant to spread).
for n in 1 2 4 8; do
  taskset -c "$thread_cores" "$bench" index-writer "$corpus" "$out/threads-idx" "$n" | tee -a "$out/threads.json"
done
rm -rf "$out/threads-idx" "$out/deletes-idx"

python3 "$root/bench/quarrix-engine/table.py" "$out"
