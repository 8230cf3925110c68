#!/usr/bin/env bash
# Builds the reference corpus index with our writer, measures our top-10 phrase latencies and runs the
# Xapian and SQLite FTS5 anchors on the same corpus and queries in the same run, all pinned to one
# core. Prints each program's JSON line, then the table of ratios for the phrase category.
#
#   bench/quarrix-phrase/run.sh [build dir (default: build)] [core (default: 2)] [reps (default: 20)]
#
# The anchors are compiled from ../shared/bench/anchors into <build>/anchors; nothing of theirs is
# kept in the tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
core=${2:-2}
reps=${3:-20}
shared=${VL_SHARED_BENCH:-$(cd "$root/.." && pwd)/shared/bench}
work=$build/anchors
mkdir -p "$work"
pin="taskset -c $core"

ninja -C "$build" quarrix_phrase_bench >&2
. "$root/bench/common/anchors.sh"
prepare_anchors "$work" "$shared"
queries=$shared/fts-queries.txt
bench=$build/bench/quarrix-phrase/quarrix_phrase_bench

rm -rf "$work/quarrix-phrase-idx"
$pin "$bench" index "$work/corpus.jsonl" "$work/quarrix-phrase-idx" | tee "$work/quarrix-phrase-index.json"
[ -d "$work/xapian-idx" ] || $pin "$work/xapian_bench" index "$work/corpus.jsonl" "$work/xapian-idx" >&2
[ -s "$work/fts5.db" ] || $pin "$work/fts5_bench" index "$work/corpus.jsonl" "$work/fts5.db" contentless >&2

$pin "$bench" query "$work/quarrix-phrase-idx" "$queries" "$reps" | tee "$work/quarrix-phrase.json"
$pin "$work/xapian_bench" query "$work/xapian-idx" "$queries" "$reps" | tee "$work/xapian-query.json"
$pin "$work/fts5_bench" query "$work/fts5.db" "$queries" "$reps" | tee "$work/fts5-query.json"

python3 - "$work" <<'PY'
import json, sys
w = sys.argv[1]
def load(name):
    with open(f"{w}/{name}.json") as f:
        return json.loads(f.read().strip().splitlines()[-1])
q, x, f = load("quarrix-phrase"), load("xapian-query"), load("fts5-query")
e, p = q["cats"]["phrase"], q["cats"]["phrase_prefix"]
xm, fm = x["cats"]["phrase"]["mean_us"], f["cats"]["phrase"]["mean_us"]
print()
print("| category | quarrix mean µs (fastest reps) | p99 µs | target | Xapian mean µs | × Xapian | FTS5 mean µs | × FTS5 |")
print("|---|---|---|---|---|---|---|---|")
print(f"| phrase | {e['mean_us']:.1f} ({e['best_mean_us']:.1f}) | {e['p99_us']:.1f} | ≤ 300 | {xm:.1f} | {xm / e['mean_us']:.1f} | "
      f"{fm:.1f} | {fm / e['mean_us']:.1f} |")
print(f"| phrase, last word a 3-byte prefix | {p['mean_us']:.1f} ({p['best_mean_us']:.1f}) | {p['p99_us']:.1f} | | | | | |")
PY
