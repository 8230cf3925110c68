#!/bin/sh
# Usage: bench/quarrix-client/arrow_index_run.sh [build-dir]
# Arrow-fed indexing and the per-document path on one core, then SQLite FTS5 on the same documents.
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build}
S=$ROOT/../shared/bench
W=$BUILD/bench-data/quarrix-arrow-index
. "$ROOT/bench/common/anchors.sh"
prepare_anchors "$W" "$S"
echo "# quarrix: Arrow batches of 2048 rows and documents one at a time (best of 3)"
taskset -c 3 "$BUILD/bench/quarrix-client/quarrix_arrow_index_bench" "$W/corpus.jsonl" "$W" 3
echo "# SQLite FTS5 (title and body with positions, content stored)"
taskset -c 3 "$W/fts5_bench" index "$W/corpus.jsonl" "$W/fts5.db" content
rm -f "$W/fts5.db"
