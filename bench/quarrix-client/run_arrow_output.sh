#!/bin/sh
# Usage: bench/quarrix-client/run_arrow_output.sh [build-dir] [repeats]
# The Arrow output benchmark on one core; the index and the Parquet file stay in the work folder
# between runs (remove it to rebuild them).
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build}
REPEATS=${2:-16}
S=$ROOT/../shared/bench
W=$BUILD/bench-data/quarrix-client
mkdir -p "$W"
[ -f "$W/corpus.jsonl" ] || zstd -qdc "$S/fts-corpus.jsonl.zst" > "$W/corpus.jsonl"
taskset -c 2 "$BUILD/bench/quarrix-client/quarrix_client_arrow_output_bench" "$W/corpus.jsonl" "$W" "$REPEATS" 3
