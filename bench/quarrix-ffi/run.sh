#!/usr/bin/env bash
# Packing, merge and statistics of the index client on the reference corpus, pinned to one core, with
# `cp` of the same files in the same run and the merge anchors of the shared bench folder (xapian-compact
# and the FTS5 'optimize' merge) on the same core.
#
#   bench/quarrix-ffi/run.sh [build dir] [core]      (defaults: build, 3)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
core=${2:-3}
shared=${QUARRIX_BENCH_DATA:-$(cd "$root/.." && pwd)/shared/bench}
work=$build/quarrix-ffi-bench
mkdir -p "$work"
cd "$work"

ninja -C "$build" quarrix_ffi_bench >/dev/null
. "$root/bench/common/anchors.sh"
prepare_anchors "$work" "$shared"

run() { taskset -c "$core" "$@"; }

run "$build/bench/quarrix-ffi/quarrix_ffi_bench" corpus.jsonl data
rm -rf data

if [ "${SKIP_ANCHORS:-0}" != 1 ]; then
  rm -rf xapian-idx xapian-compacted fts5.db
  run ./xapian_bench index corpus.jsonl xapian-idx >/dev/null
  t0=$(date +%s.%N)
  run xapian-compact xapian-idx xapian-compacted >/dev/null
  t1=$(date +%s.%N)
  echo "{\"anchor\":\"xapian-compact\",\"seconds\":$(python3 -c "print(f'{$t1 - $t0:.3f}')")}"
  run ./fts5_bench index corpus.jsonl fts5.db content >/dev/null
  echo "{\"anchor\":\"fts5 optimize\",\"result\":\"$(run ./fts5_bench optimize fts5.db | tail -1)\"}"
  rm -rf xapian-idx xapian-compacted fts5.db
fi
