#!/usr/bin/env bash
# Builds the reference corpus as one index and as 8 shards, then measures top-10 searches of the
# query file over the shards as one index set and over the one index (warm cache, all cores), cold
# opens of the shards, and the Xapian anchor searching its own 8 shards as one database (a stub
# database) and the whole corpus, in the same run. Prints each program's JSON line, then the table.
#
#   bench/quarrix-client/multi_index_run.sh [build dir (default: build)] [reps (default: 10)]
#
# The anchors are compiled from ../shared/bench/anchors into <build>/anchors; nothing of theirs is
# kept in the tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
reps=${2:-10}
shared=${VL_SHARED_BENCH:-$(cd "$root/.." && pwd)/shared/bench}
work=$build/anchors
data=$work/multi-index
mkdir -p "$work"

ninja -C "$build" quarrix_client_multi_index_bench >&2
. "$root/bench/common/anchors.sh"
prepare_anchors "$work" "$shared"
queries=$shared/fts-queries.txt
bench=$build/bench/quarrix-client/quarrix_client_multi_index_bench

[ -d "$data/shard-7" ] || "$bench" index "$work/corpus.jsonl" "$data" 8 >&2
: > "$data/xapian-8.stub"
for k in 0 1 2 3 4 5 6 7; do
  [ -d "$data/xapian-shard-$k" ] || "$work/xapian_bench" index "$data/corpus-$k.jsonl" "$data/xapian-shard-$k" >&2
  echo "auto $data/xapian-shard-$k" >> "$data/xapian-8.stub"
done
[ -d "$work/xapian-idx" ] || "$work/xapian_bench" index "$work/corpus.jsonl" "$work/xapian-idx" >&2

"$bench" query "$data" "$queries" "$reps" | tee "$data/quarrix-query.json"
"$bench" open "$data" "$reps" | tee "$data/quarrix-open.json"
"$work/xapian_bench" query "$data/xapian-8.stub" "$queries" "$reps" | tee "$data/xapian8-query.json"
"$work/xapian_bench" query "$work/xapian-idx" "$queries" "$reps" | tee "$data/xapian1-query.json"

python3 - "$data" <<'PY'
import json, sys
d = sys.argv[1]
def load(name):
    with open(f"{d}/{name}.json") as f:
        return json.loads(f.read().strip().splitlines()[-1])
q, o, x8, x1 = load("quarrix-query"), load("quarrix-open"), load("xapian8-query"), load("xapian1-query")
print()
print("Top 10 with stored titles to the first batch (warm), mean µs (p50 in brackets):")
print()
print("| category | 8 shards | 8 shards, one thread | one index | 8 shards / one | Xapian 8 shards | × Xapian 8 | Xapian one |")
print("|---|---|---|---|---|---|---|---|")
for c in ["common", "rare", "and2", "or2", "or3", "phrase"]:
    s, t, n = q["shards"]["cats"][c], q["shards_one_thread"]["cats"][c], q["one"]["cats"][c]
    xs, xo = x8["cats"][c]["mean_us"], x1["cats"][c]["mean_us"]
    print(f"| {c} | {s['mean_us']:.1f} ({s['p50_us']:.1f}) | {t['mean_us']:.1f} ({t['p50_us']:.1f}) | "
          f"{n['mean_us']:.1f} ({n['p50_us']:.1f}) | {s['mean_us'] / n['mean_us']:.2f} | {xs:.1f} | "
          f"{xs / s['mean_us']:.1f} | {xo:.1f} |")
print()
print(f"Cold opens of the {o['shards']} shards through the index cache: {o['parallel_mean_us']:.0f} µs on "
      f"{o['threads']} threads against {o['sequential_mean_us']:.0f} µs one after another ({o['speedup']:.2f}×); "
      f"a cold top-10 search of the set {o['cold_search_mean_us']:.0f} µs, of the one index "
      f"{o['cold_one_index_search_mean_us']:.0f} µs.")
PY
