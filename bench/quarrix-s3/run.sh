#!/usr/bin/env bash
# Runs the index client's S3 benchmarks against s3rver: the object figures, the local cache files and
# the reference queries over each assembly beside the local bundle.
#
#   bench/quarrix-s3/run.sh [build dir (default: build)] [object MiB (default: 256)] [passes (default: 5)]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
mib=${2:-256}
passes=${3:-5}
shared=${VL_SHARED_BENCH:-$(cd "$root/.." && pwd)/shared/bench}
work=$build/quarrix-s3-work
mkdir -p "$work"
[ -s "$work/corpus.jsonl" ] || zstd -q -dc "$shared/fts-corpus.jsonl.zst" > "$work/corpus.jsonl"

ninja -C "$build" quarrix_s3_bench >&2
bench=$build/bench/quarrix-s3/quarrix_s3_bench

"$bench" object "$mib"
echo
"$bench" files "$work/corpus.jsonl" "$work"
echo
for assembly in local files ram direct; do
  "$bench" queries "$work/corpus.jsonl" "$work" "$shared/fts-queries.txt" "$assembly" "$passes"
done
