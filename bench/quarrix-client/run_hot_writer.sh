#!/usr/bin/env bash
# Hot-writer benchmark: ingest of the reference corpus (folder and memory, arena 50 MB and 1 GB) beside
# the Arrow-fed segment writer alone and SQLite FTS5 with content stored; the index copy deleting 1,000
# keys beside `cp -r` of the same folder. Everything in one run on the same cores.
#
#   bench/quarrix-client/run_hot_writer.sh [build dir] [cores]      (defaults: build, 3,4)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cores=${2:-3,4}
shared=${QUARRIX_BENCH_DATA:-$(cd "$root/.." && pwd)/shared/bench}
work=$build/quarrix-hot-writer-bench
mkdir -p "$work"
cd "$work"

ninja -C "$build" quarrix_client_hot_writer_bench >/dev/null
. "$root/bench/common/anchors.sh"
prepare_anchors "$work" "$shared"

run() { taskset -c "$cores" "$@"; }

run "$build/bench/quarrix-client/quarrix_client_hot_writer_bench" corpus.jsonl "$work" | tee hot.jsonl
rm -f fts5.db
run ./fts5_bench index corpus.jsonl fts5.db content | tail -1 | tee fts5.json
echo "fts5 size: $(stat -c %s fts5.db)"
rm -rf cp-copy
start=$(date +%s.%N)
cp -r clone-source cp-copy
end=$(date +%s.%N)
echo "cp -r: $(echo "$end - $start" | bc) s"
rm -rf cp-copy clone-copy
