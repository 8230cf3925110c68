#!/usr/bin/env bash
# Indexing benchmark: our segment writer against the Xapian and SQLite FTS5 anchors, all on the same
# corpus and the same core, in one run. The anchors are compiled from the shared bench folder into the
# build folder (their code is not part of this repository).
#
#   bench/quarrix-index/run.sh [build dir] [core]      (defaults: build, 3)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
core=${2:-3}
shared=${QUARRIX_BENCH_DATA:-$(cd "$root/.." && pwd)/shared/bench}
work=$build/quarrix-index-bench
mkdir -p "$work"
cd "$work"

ninja -C "$build" quarrix_index_bench >/dev/null
. "$root/bench/common/anchors.sh"
prepare_anchors "$work" "$shared"

run() { taskset -c "$core" "$@"; }

rm -rf quarrix-idx xapian-idx fts5.db
quarrix=$(run "$build/bench/quarrix-index/quarrix_index_bench" corpus.jsonl quarrix-idx)
fts5=$(run ./fts5_bench index corpus.jsonl fts5.db contentless | tail -1)
xapian=$(run ./xapian_bench index corpus.jsonl xapian-idx | tail -1)
fts5_size=$(stat -c %s fts5.db)
xapian_size=$(du -sb xapian-idx | cut -f1)

echo "quarrix: $quarrix"
echo "fts5:    $fts5 (size $fts5_size bytes)"
echo "xapian:  $xapian (size $xapian_size bytes)"

python3 - "$quarrix" "$fts5" "$xapian" "$fts5_size" "$xapian_size" <<'PY'
import json, sys
q, f, x = (json.loads(a) for a in sys.argv[1:4])
fs, xs = int(sys.argv[4]), int(sys.argv[5])
def pick(d, *names):
    for n in names:
        if n in d:
            return float(d[n])
    raise KeyError(names)
qd, qm = q["docs_per_s"], q["mb_per_s"]
fd, fm = pick(f, "docs_per_s", "docs/s"), pick(f, "MB_per_s", "mb_per_s")
xd, xm = pick(x, "docs_per_s", "docs/s"), pick(x, "MB_per_s", "mb_per_s")
mb = 1e6
print()
print(f"{'':10}{'docs/s':>12}{'MB/s':>10}{'size MB':>10}")
print(f"{'quarrix':10}{qd:12,.0f}{qm:10.1f}{q['total_bytes']/mb:10.1f}  (inverted index {q['inverted_bytes']/mb:.1f} MB)")
print(f"{'fts5':10}{fd:12,.0f}{fm:10.1f}{fs/mb:10.1f}  contentless")
print(f"{'xapian':10}{xd:12,.0f}{xm:10.1f}{xs/mb:10.1f}")
print()
print(f"quarrix / fts5:   {qm/fm:.2f}x MB/s, size {q['inverted_bytes']/fs:.2f}x")
print(f"quarrix / xapian: {qm/xm:.2f}x MB/s, size {q['inverted_bytes']/xs:.2f}x")
print(f"targets: >= 80 MB/s {'met' if qm >= 80 else 'MISSED'}, >= 2x fts5 {'met' if qm >= 2*fm else 'MISSED'}, "
      f"inverted index <= 40 MB {'met' if q['inverted_bytes'] <= 40*mb else 'MISSED'}")
PY
