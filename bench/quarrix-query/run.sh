#!/usr/bin/env bash
# Builds the reference corpus index with our writer, then measures our top-10 latencies, the count of
# common terms and block-max WAND against exhaustive OR, and runs the Xapian and SQLite FTS5 anchors on
# the same corpus and queries in the same run, all pinned to one core. Prints each program's JSON
# line, then the table of ratios.
#
#   bench/quarrix-query/run.sh [build dir (default: build)] [core (default: 2)] [reps (default: 20)]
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

ninja -C "$build" quarrix_query_bench >&2
. "$root/bench/common/anchors.sh"
prepare_anchors "$work" "$shared"
queries=$shared/fts-queries.txt
bench=$build/bench/quarrix-query/quarrix_query_bench

rm -rf "$work/quarrix-idx"
$pin "$bench" index "$work/corpus.jsonl" "$work/quarrix-idx" | tee "$work/quarrix-index.json"
[ -d "$work/xapian-idx" ] || $pin "$work/xapian_bench" index "$work/corpus.jsonl" "$work/xapian-idx" >&2
[ -s "$work/fts5.db" ] || $pin "$work/fts5_bench" index "$work/corpus.jsonl" "$work/fts5.db" contentless >&2

$pin "$bench" query "$work/quarrix-idx" "$queries" "$reps" | tee "$work/quarrix-query.json"
$pin "$bench" count "$work/quarrix-idx" "$queries" "$reps" | tee "$work/quarrix-count.json"
$pin "$bench" wand "$work/quarrix-idx" "$queries" "$reps" | tee "$work/quarrix-wand.json"
$pin "$work/xapian_bench" query "$work/xapian-idx" "$queries" "$reps" | tee "$work/xapian-query.json"
$pin "$work/xapian_bench" count "$work/xapian-idx" "$queries" "$reps" | tee "$work/xapian-count.json"
$pin "$work/fts5_bench" query "$work/fts5.db" "$queries" "$reps" | tee "$work/fts5-query.json"
$pin "$work/fts5_bench" count "$work/fts5.db" "$queries" "$reps" | tee "$work/fts5-count.json"

python3 - "$work" <<'PY'
import json, sys
w = sys.argv[1]
def load(name):
    with open(f"{w}/{name}.json") as f:
        return json.loads(f.read().strip().splitlines()[-1])
q, x, f = load("quarrix-query"), load("xapian-query"), load("fts5-query")
qc, xc, fc = load("quarrix-count"), load("xapian-count"), load("fts5-count")
wand = load("quarrix-wand")
targets = {"common": 70, "rare": 10, "and2": 40, "or2": 60, "or3": 100}
print()
print("Means over every repetition; in brackets the mean of each query's fastest repetition (ours only).")
print()
print("| category | quarrix mean µs | p99 µs | target | Xapian mean µs | × Xapian | FTS5 mean µs | × FTS5 |")
print("|---|---|---|---|---|---|---|---|")
for c, t in targets.items():
    e = q["cats"][c]
    m, p, b = e["mean_us"], e["p99_us"], e["best_mean_us"]
    xm, fm = x["cats"][c]["mean_us"], f["cats"][c]["mean_us"]
    print(f"| {c} | {m:.1f} ({b:.1f}) | {p:.1f} | ≤ {t} | {xm:.1f} | {xm / m:.1f} | {fm:.1f} | {fm / m:.1f} |")
xcount = xc.get("matcher_mean_us", 0.0)
fcount = fc.get("count_mean_us", 0.0)
print(f"| count common | {qc['mean_us']:.2f} | {qc['p99_us']:.2f} | ≤ 30 | {xcount:.1f} | {xcount / qc['mean_us']:.0f} | "
      f"{fcount:.1f} | {fcount / qc['mean_us']:.0f} |")
print()
for name, label in (("file_or", "or2/or3 queries of the file"), ("common_or", "OR pairs and triples of the common terms")):
    w = wand[name]
    print(f"block-max WAND against exhaustive OR, {w['queries']} {label}: {w['wand_mean_us']:.1f} µs against "
          f"{w['exhaustive_mean_us']:.1f} µs, {w['speedup']:.2f}× (fastest repetitions: {w['best_speedup']:.2f}×; target ≥ 5×)")
PY
