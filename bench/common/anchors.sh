# Sourced by the full-text benchmark scripts (POSIX sh).
# prepare_anchors WORK SHARED: decompresses the reference corpus into WORK/corpus.jsonl and compiles the
# Xapian and SQLite FTS5 anchor programs from SHARED/anchors into WORK (their code never enters the
# repository); what is already there is kept.
prepare_anchors() {
  mkdir -p "$1"
  [ -s "$1/corpus.jsonl" ] || zstd -q -dc "$2/fts-corpus.jsonl.zst" > "$1/corpus.jsonl"
  [ -x "$1/xapian_bench" ] || g++ -O2 -std=c++17 "$2/anchors/xapian_bench.cpp" -o "$1/xapian_bench" -lxapian
  [ -x "$1/fts5_bench" ] || g++ -O2 -std=c++17 "$2/anchors/fts5_bench.cpp" -o "$1/fts5_bench" -lsqlite3
}
