#!/bin/sh
# Runs our term-query benchmark and the Xapian and SQLite FTS5 anchors on the reference corpus, one
# core each, in one go. Usage: bench/quarrix-term-query/run.sh [build-dir] [reps] [core]
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build}
REPS=${2:-5}
CORE=${3:-2}
S=$ROOT/../shared/bench
W=$BUILD/bench-data/quarrix-term-query
mkdir -p "$W"
. "$ROOT/bench/common/anchors.sh"
prepare_anchors "$W" "$S"
[ -d "$W/xapian-idx" ] || taskset -c "$CORE" "$W/xapian_bench" index "$W/corpus.jsonl" "$W/xapian-idx" >&2
[ -f "$W/fts5.db" ] || taskset -c "$CORE" "$W/fts5_bench" index "$W/corpus.jsonl" "$W/fts5.db" contentless >&2
echo "# xapian query";  taskset -c "$CORE" "$W/xapian_bench" query "$W/xapian-idx" "$S/fts-queries.txt" "$REPS"
echo "# xapian count";  taskset -c "$CORE" "$W/xapian_bench" count "$W/xapian-idx" "$S/fts-queries.txt" "$REPS"
echo "# fts5 query";    taskset -c "$CORE" "$W/fts5_bench" query "$W/fts5.db" "$S/fts-queries.txt" "$REPS"
echo "# fts5 count";    taskset -c "$CORE" "$W/fts5_bench" count "$W/fts5.db" "$S/fts-queries.txt" "$REPS"
echo "# quarrix";       taskset -c "$CORE" "$BUILD/bench/quarrix-term-query/quarrix_term_query_bench" "$W/corpus.jsonl" "$S/fts-queries.txt" "$REPS"
