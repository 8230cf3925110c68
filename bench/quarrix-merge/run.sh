#!/usr/bin/env bash
# Merge benchmark: our segment merger (8 segments of the reference corpus into one, without deletes
# and with 10% of the documents deleted) beside the anchors in the same run on the same core:
# xapian-compact of a Xapian index and the FTS5 'optimize' merge. The anchor programs are compiled
# from the shared bench folder into the build folder (their code is not part of this repository).
#
#   bench/quarrix-merge/run.sh [build dir] [core]      (defaults: build, 3)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
core=${2:-3}
shared=${QUARRIX_BENCH_DATA:-$(cd "$root/.." && pwd)/shared/bench}
work=$build/quarrix-merge-bench
mkdir -p "$work"
cd "$work"

ninja -C "$build" quarrix_merge_bench >/dev/null
. "$root/bench/common/anchors.sh"
prepare_anchors "$work" "$shared"

run() { taskset -c "$core" "$@"; }

rm -rf quarrix-idx xapian-idx xapian-compacted fts5.db
plain=$(run "$build/bench/quarrix-merge/quarrix_merge_bench" corpus.jsonl quarrix-idx --segments 8)
deleted=$(run "$build/bench/quarrix-merge/quarrix_merge_bench" corpus.jsonl quarrix-idx --segments 8 --delete-percent 10)
rm -rf quarrix-idx

run ./xapian_bench index corpus.jsonl xapian-idx >/dev/null
t0=$(date +%s.%N)
run xapian-compact xapian-idx xapian-compacted >/dev/null
t1=$(date +%s.%N)
xapian_s=$(python3 -c "print(f'{$t1 - $t0:.3f}')")

run ./fts5_bench index corpus.jsonl fts5.db content >/dev/null
fts5=$(run ./fts5_bench optimize fts5.db | tail -1)

echo "quarrix (no deletes):  $plain"
echo "quarrix (10% deleted): $deleted"
echo "xapian-compact:        ${xapian_s}s"
echo "fts5 optimize:         $fts5"

python3 - "$plain" "$deleted" "$xapian_s" "$fts5" <<'PY'
import json, sys
p, d = json.loads(sys.argv[1]), json.loads(sys.argv[2])
x = float(sys.argv[3])
f = json.loads(sys.argv[4])
docs = p["docs_in"]
mb = p["mb_per_s"] * p["seconds"]
print()
print(f"{'':24}{'seconds':>10}{'docs/s':>12}{'MB/s':>10}")
print(f"{'quarrix merge':24}{p['seconds']:10.3f}{p['docs_per_s']:12,.0f}{p['mb_per_s']:10.1f}")
print(f"{'quarrix merge, 10% del':24}{d['seconds']:10.3f}{d['docs_per_s']:12,.0f}{d['mb_per_s']:10.1f}")
print(f"{'xapian-compact':24}{x:10.3f}{docs / x:12,.0f}{mb / x:10.1f}")
o = f["optimize_s"]
print(f"{'fts5 optimize':24}{o:10.3f}{docs / o:12,.0f}{mb / o:10.1f}")
PY
