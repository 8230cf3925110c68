#!/usr/bin/env python3
"""Prints the engine benchmark's table from the JSON lines run.sh left in a folder (medians over rounds)."""
import json
import os
import statistics
import sys

out = sys.argv[1]


def lines(name):
    with open(os.path.join(out, name)) as f:
        return [json.loads(l) for l in f if l.startswith("{")]


def med(values):
    return statistics.median(values) if values else float("nan")


def spread(values):
    """The rounds' spread around their median, in percent (the noise of the shared machine)."""
    m = med(values)
    return 100.0 * (max(values) - min(values)) / m if values and m else 0.0


def counts_tsv(name):
    rows = []
    with open(os.path.join(out, name)) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 3:
                rows.append(int(parts[2]))
    return rows


goals = {"common": 70, "rare": 10, "and2": 40, "or2": 60, "or3": 100, "phrase": 300}
qw, qd = lines("query-writer.json"), lines("query-direct.json")
xq, fq = lines("xapian-query.json"), lines("fts5-query.json")
xc, fc = lines("xapian-count.json"), lines("fts5-count.json")
iw, idr = lines("index-writer.json"), lines("index-direct.json")
xi, fi = lines("xapian-index.json"), lines("fts5-index.json")
threads = lines("threads.json")
deletes = lines("deletes.json")[0]


def ours(runs, part, kind, stat):
    return [r[part][kind][stat] for r in runs]


print()
print(f"Rounds: {len(qw)}; every figure is the median over the rounds, in brackets the rounds' spread (max - min) "
      f"as % of it. Queries: top 10 by BM25; p50/p99 over every query of the kind × repetitions.")
print(f"Writer index: {qw[0]['segments']} segments after commit and merges; direct index: {qd[0]['segments']}.")
print()
print("| kind | writer index p50 µs | p99 | p99/p50 | goal p50 | met | direct index p50 µs | p99 | Xapian p50 µs | × Xapian "
      "| FTS5 p50 µs | × FTS5 |")
print("|---|---|---|---|---|---|---|---|---|---|---|---|")
for kind, goal in goals.items():
    w50, w99 = ours(qw, "top10", kind, "p50_us"), ours(qw, "top10", kind, "p99_us")
    d50, d99 = ours(qd, "top10", kind, "p50_us"), ours(qd, "top10", kind, "p99_us")
    x50 = med([r["cats"][kind]["p50_us"] for r in xq])
    f50 = med([r["cats"][kind]["p50_us"] for r in fq])
    m50, m99 = med(w50), med(w99)
    met = "yes" if m50 <= goal and m99 <= 3 * m50 else \
        f"no ({'p50 +' + format(100 * (m50 / goal - 1), '.0f') + '%' if m50 > goal else 'p50 ok'}" \
        f"{', p99 ' + format(m99 / m50, '.1f') + '× p50' if m99 > 3 * m50 else ''})"
    print(f"| {kind} | {m50:.1f} ({spread(w50):.0f}%) | {m99:.1f} | {m99 / m50:.1f} | ≤ {goal} | {met} | "
          f"{med(d50):.1f} ({spread(d50):.0f}%) | {med(d99):.1f} | {x50:.1f} | {x50 / m50:.1f} | {f50:.1f} | {f50 / m50:.1f} |")

print()
print("| count | writer index p50 µs | p99 | direct index p50 µs | Xapian mean µs | FTS5 mean µs |")
print("|---|---|---|---|---|---|")
for kind in ["common", "and2", "or2", "or3", "phrase"]:
    w50 = med(ours(qw, "count", kind, "p50_us"))
    anchors = "| |"
    if kind == "common":
        anchors = f"| {med([r['matcher_mean_us'] for r in xc]):.1f} | {med([r['count_mean_us'] for r in fc]):.1f} |"
    print(f"| {kind} | {w50:.2f} | {med(ours(qw, 'count', kind, 'p99_us')):.2f} | "
          f"{med(ours(qd, 'count', kind, 'p50_us')):.2f} {anchors}")
dc = deletes["count"]["common"]
print(f"| common, {deletes['deleted_docs']} documents holding \"{deletes['deleted_term']}\" deleted | "
      f"{dc['p50_us']:.2f} | {dc['p99_us']:.2f} | | | |")

print()
per_query = qw[0]["per_query"]
truth = [q["matches"] for q in per_query]
wrong = [r["count_mismatches"] for r in qw + qd] + [deletes["count_mismatches"]]
print(f"Match counts: the index's count of every query against a count over the corpus: "
      f"{sum(wrong)} mismatches over {len(qw) + len(qd)} query runs of {len(truth)} queries and the deletes run.")
for name, f in (("Xapian", "xapian-counts.tsv"), ("FTS5", "fts5-counts.tsv")):
    theirs = counts_tsv(f)
    same = sum(1 for a, b in zip(theirs, truth) if a == b)
    print(f"{name} agrees with the corpus count on {same} of {len(truth)} queries (their tokenizers differ from ours).")

phrases = sorted((q for q in per_query if q["kind"] == "phrase"), key=lambda q: -q["p50_us"])[:5]
print("Slowest phrases (writer index, first round, median µs): " +
      ", ".join(f"\"{q['q']}\" {q['p50_us']:.0f} ({q['matches']} matches)" for q in phrases))

print()
print("| indexing | MB/s | seconds | CPU s | wall/CPU | segments | index MB |")
print("|---|---|---|---|---|---|---|")


def index_row(label, runs, extra=""):
    mbs = [r["MB_per_s"] for r in runs]
    wall = med([r["seconds"] for r in runs])
    cpu = med([r["cpu_seconds"] for r in runs])
    segs = runs[0].get("segments_committed", runs[0]["segments"])
    print(f"| {label} | {med(mbs):.1f} ({spread(mbs):.0f}%) | {wall:.2f} | {cpu:.2f} | {wall / cpu:.2f} | "
          f"{segs} → {runs[0]['segments']}{extra} | {runs[0]['index_bytes'] / 1e6:.1f} |")


index_row("index writer, 1 thread, one core", iw, f" (merges {med([r['merge_seconds'] for r in iw]):.2f} s)")
index_row("segment writer directly", idr)
for r in xi + fi:
    print(f"| {r['engine']} | {r['MB_per_s']:.1f} | {r['seconds']:.2f} | | | | |")
base = next((t["MB_per_s"] for t in threads if t["threads"] == 1), None)
print()
print("| writer threads | MB/s | × 1 thread | wall/CPU | segments committed → after merges |")
print("|---|---|---|---|---|")
for t in threads:
    print(f"| {t['threads']} | {t['MB_per_s']:.1f} | {t['MB_per_s'] / base:.2f} | {t['seconds'] / t['cpu_seconds']:.2f} | "
          f"{t['segments_committed']} → {t['segments']} |")
