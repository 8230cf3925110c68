#!/bin/sh
# Usage: bench/quarrix-writer/run.sh [build-dir]
set -eu
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build}
S=$ROOT/../shared/bench
W=$BUILD/bench-data/quarrix-writer
mkdir -p "$W"
[ -f "$W/corpus.jsonl" ] || zstd -qdc "$S/fts-corpus.jsonl.zst" > "$W/corpus.jsonl"
B=$BUILD/bench/quarrix-writer/quarrix_writer_bench
echo "# commit latency"; "$B" commit "$W" 50 100
echo "# indexing";       "$B" index "$W/corpus.jsonl" "$W" 1 2 3
echo "# term queries on the index written with 1 thread, after its merges"
taskset -c 2 "$B" query "$W/index-1" "$S/fts-queries.txt" 5
rm -rf "$W"/index-* "$W/commit"
