#!/usr/bin/env bash
# Times `tidewright export` on a transcript corpus and on copies of it several times as large, next
# to the database engine converting the same JSON Lines files straight to one Parquet file and merely
# splitting them into lines (the floor for any reader of these files), in the same run; reports wall
# time and peak memory of each and the ratios (tidewright / engine, tidewright / floor).
#
#   bench/export/run.sh [build-dir] [work-dir]
#
# Environment: SIZE_MB (corpus size when it has to be generated, default 1024), SCALES (the corpus
# sizes measured, in copies of the generated corpus, default "1 5"), ANALYTICS=1 to let the export
# also run its analytical step (off by default: the engine's conversion has no such step),
# SINGLE_MB (default 500; 0 leaves it out) for the size of one transcript and of one subagent
# transcript, each exported alone after the corpora: a file's size must not raise the peak memory.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
work=${2:-/tmp/tw-export-bench}
size_mb=${SIZE_MB:-1024}
scales=${SCALES:-1 5}
tidewright="$build/bin/tidewright"
duckdb="$build/bin/duckdb"

[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (Debian package 'time')" >&2; exit 1; }
for program in "$tidewright" "$duckdb"; do
  [ -x "$program" ] || { echo "build $program first: cmake --build $build --target tidewright duckdb_shell" >&2; exit 1; }
done

mkdir -p "$work"
if [ ! -d "$work/home/.claude/projects" ]; then
  echo "Generating a ${size_mb} MB corpus under $work/home ..."
  python3 "$here/generate_corpus.py" --size-mb "$size_mb" --home "$work/home"
fi

# The home of a corpus `scale` times the generated one: `scale` copies of every project directory
# (hard links, under names of their own) and of the prompt history.
home_of_scale() {
  local scale=$1
  if [ "$scale" = 1 ]; then
    echo "$work/home"
    return
  fi
  local home="$work/home-x$scale"
  if [ ! -d "$home/.claude/projects" ]; then
    mkdir -p "$home/.claude/projects"
    : >"$home/.claude/history.jsonl"
    for copy in $(seq 1 "$scale"); do
      for project in "$work/home/.claude/projects"/*; do
        cp -al "$project" "$home/.claude/projects/$(basename "$project")-copy$copy"
      done
      cat "$work/home/.claude/history.jsonl" >>"$home/.claude/history.jsonl"
    done
  fi
  echo "$home"
}

# Reads the figures of one /usr/bin/time -v report: wall seconds and peak resident MB.
figures() {
  python3 - "$1" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", text).group(1)
seconds = 0.0
for part in wall.split(":"):
    seconds = seconds * 60 + float(part)
rss_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
print(f"{seconds:.2f} {rss_kb / 1024:.0f}")
PY
}

# The analytical step needs rows in each of its base tables: the transcripts give conversations, tool
# calls and subagents; the sessions and file edits come from the Codex rollout and the file-history
# entry of the tests' fixture home, added to a home when ANALYTICS=1.
fixture="$here/../../tidewright/src/ingestion/tests/fixtures/home"
with_analytics_inputs() {
  [ "${ANALYTICS:-0}" = 1 ] || return 0
  cp -rn "$fixture/.codex" "$1/"
  mkdir -p "$1/.claude/file-history"
  cp -rn "$fixture/.claude/file-history/." "$1/.claude/file-history/"
}

results="$work/results.txt"
: >"$results"

# Runs `tidewright export` of HOME=$1 into $2 under /usr/bin/time; $3.time and $3.log keep the figures
# and the output. The analytical tables are skipped unless ANALYTICS=1.
timed_export() {
  local extra=(--skip-analytics)
  [ "${ANALYTICS:-0}" = 1 ] && extra=()
  HOME="$1" PATH="$build/bin:$PATH" /usr/bin/time -v -o "$3.time" \
    "$tidewright" export --output "$2" "${extra[@]}" >"$3.log" 2>&1 ||
    { echo "tidewright export failed; see $3.log" >&2; exit 1; }
}

for scale in $scales; do
  home=$(home_of_scale "$scale")
  with_analytics_inputs "$home"
  corpus_mb=$(du -slm "$home/.claude" | cut -f1)
  files=$(find "$home/.claude/projects" -name '*.jsonl' | wc -l)
  echo "Corpus x$scale: $corpus_mb MB in $files transcript files"
  run="$work/x$scale"
  mkdir -p "$run"

  # Every tool starts with the corpus in the page cache (as far as it fits): read it once first.
  find "$home/.claude" -type f -exec cat {} + >/dev/null

  # The floor: the engine merely splitting every transcript into lines, one JSON object text each.
  sql_path=${home//\'/\'\'}
  cat >"$run/floor.sql" <<SQL
SELECT count(*) FROM read_ndjson_objects('$sql_path/.claude/projects/**/*.jsonl', maximum_object_size = 268435456);
SQL
  /usr/bin/time -v -o "$run/floor.time" "$duckdb" <"$run/floor.sql" >/dev/null
  read -r floor_wall floor_rss < <(figures "$run/floor.time")

  # The engine: every transcript line as one row of one Parquet file.
  engine_out="$run/engine-out"
  rm -rf "$engine_out" && mkdir -p "$engine_out"
  out_path=${engine_out//\'/\'\'}
  cat >"$run/convert.sql" <<SQL
COPY (SELECT * FROM read_json('$sql_path/.claude/projects/**/*.jsonl', format = 'newline_delimited',
                              union_by_name = true, maximum_object_size = 268435456))
  TO '$out_path/transcripts.parquet' (FORMAT parquet, COMPRESSION zstd, COMPRESSION_LEVEL 3);
SQL
  /usr/bin/time -v -o "$run/engine.time" "$duckdb" <"$run/convert.sql" >/dev/null
  read -r engine_wall engine_rss < <(figures "$run/engine.time")
  engine_size=$(du -sm "$engine_out" | cut -f1)
  rm -rf "$engine_out"

  # tidewright, with the corpus's home as its home: its configuration defaults, its state file and
  # the Claude directory it reads all live there.
  tw_out="$run/tidewright-out"
  rm -rf "$tw_out" "$home/.tidewright"
  timed_export "$home" "$tw_out" "$run/tidewright"
  read -r tw_wall tw_rss < <(figures "$run/tidewright.time")
  tw_size=$(du -sm "$tw_out" | cut -f1)

  printf '%s %s %s %s %s %s %s %s %s %s\n' "$scale" "$corpus_mb" "$tw_wall" "$tw_rss" "$tw_size" \
    "$engine_wall" "$engine_rss" "$engine_size" "$floor_wall" "$floor_rss" >>"$results"
done

# One transcript of SINGLE_MB, then one subagent transcript of that size, each the only file of a
# home of its own: made of the corpus's transcripts joined into one file.
single_mb=${SINGLE_MB:-500}
singles="$work/singles.txt"
: >"$singles"
if [ "$single_mb" -gt 0 ]; then
  for kind in transcript subagent; do
    home="$work/home-single-$kind"
    if [ "$kind" = transcript ]; then file="$home/.claude/projects/-home-dev-one/one.jsonl"
    else file="$home/.claude/projects/-home-dev-one/one/subagents/agent-one.jsonl"; fi
    if [ ! -f "$file" ]; then
      mkdir -p "$(dirname "$file")"
      : >"$file"
      while [ "$(stat -c %s "$file")" -lt $((single_mb << 20)) ]; do
        for part in $(find "$work/home/.claude/projects" -name '*.jsonl' -not -path '*/subagents/*' | sort); do
          cat "$part" >>"$file"
          [ "$(stat -c %s "$file")" -ge $((single_mb << 20)) ] && break
        done
      done
    fi
    with_analytics_inputs "$home"
    cat "$file" >/dev/null
    out="$work/single-$kind-out"
    rm -rf "$out" "$home/.tidewright"
    timed_export "$home" "$out" "$work/single-$kind"
    read -r wall rss < <(figures "$work/single-$kind.time")
    echo "$kind $(($(stat -c %s "$file") >> 20)) $wall $rss" >>"$singles"
  done
fi

python3 - "$results" "$singles" <<'PY'
import sys
rows = [line.split() for line in open(sys.argv[1]) if line.strip()]
print(f"\n{'':6} {'corpus':>8} {'':22} {'wall (s)':>9} {'peak RSS (MB)':>14} {'output (MB)':>12} {'MB/s':>6}")
for scale, mb, tw_wall, tw_rss, tw_size, en_wall, en_rss, en_size, fl_wall, fl_rss in rows:
    mb = float(mb)
    for name, wall, rss, size in (("tidewright export", tw_wall, tw_rss, tw_size),
                                  ("engine JSON->Parquet", en_wall, en_rss, en_size),
                                  ("engine line split", fl_wall, fl_rss, "-")):
        print(f"x{scale:<5} {mb:>6.0f}MB {name:22} {float(wall):>9.2f} {rss:>14} {size:>12} {mb / float(wall):>6.0f}")
    print(f"{'':6} {'':8} ratio tidewright/engine: wall {float(tw_wall) / float(en_wall):.2f}x, peak memory "
          f"{float(tw_rss) / float(en_rss):.2f}x; tidewright/line split: wall {float(tw_wall) / float(fl_wall):.2f}x")
if len(rows) > 1:
    base = float(rows[0][3])
    for row in rows[1:]:
        print(f"peak RSS x{row[0]} / x{rows[0][0]}: {float(row[3]) / base:.2f}")
for kind, mb, wall, rss in (line.split() for line in open(sys.argv[2]) if line.strip()):
    print(f"one {kind} file of {mb} MB: tidewright export {float(wall):.2f} s, peak RSS {rss} MB"
          f" ({float(rss) / float(rows[0][3]):.2f}x the x{rows[0][0]} corpus)")
PY
