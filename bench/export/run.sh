#!/usr/bin/env bash
# Times `tidewright export` on a transcript corpus against the database engine converting the same
# JSON Lines files straight to one Parquet file, in the same run; reports wall time, peak memory
# and the ratios (tidewright / engine).
#
#   bench/export/run.sh [build-dir] [work-dir]
#
# Environment: SIZE_MB (corpus size when it has to be generated, default 1024), ANALYTICS=1 to let
# the export also run its analytical step (off by default: the engine's conversion has no such step).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
work=${2:-/tmp/tw-export-bench}
size_mb=${SIZE_MB:-1024}
home="$work/home"
tidewright="$build/bin/tidewright"
duckdb="$build/bin/duckdb"

[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (Debian package 'time')" >&2; exit 1; }
for program in "$tidewright" "$duckdb"; do
  [ -x "$program" ] || { echo "build $program first: cmake --build $build --target tidewright duckdb_shell" >&2; exit 1; }
done

mkdir -p "$work"
if [ ! -d "$home/.claude/projects" ]; then
  echo "Generating a ${size_mb} MB corpus under $home ..."
  python3 "$here/generate_corpus.py" --size-mb "$size_mb" --home "$home"
fi
corpus_mb=$(du -sm "$home/.claude" | cut -f1)
files=$(find "$home/.claude/projects" -name '*.jsonl' | wc -l)
echo "Corpus: $corpus_mb MB in $files transcript files"

# Reads the figures of one /usr/bin/time -v report: wall seconds and peak resident MB.
figures() {
  python3 - "$1" <<'EOF'
import re, sys
text = open(sys.argv[1]).read()
wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", text).group(1)
seconds = 0.0
for part in wall.split(":"):
    seconds = seconds * 60 + float(part)
rss_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
print(f"{seconds:.2f} {rss_kb / 1024:.0f}")
EOF
}

# Both tools start with the corpus in the page cache: read it once before either runs.
find "$home/.claude" -type f -exec cat {} + >/dev/null

# The engine: every transcript line as one row of one Parquet file.
engine_out="$work/engine-out"
rm -rf "$engine_out" && mkdir -p "$engine_out"
sql_path=${home//\'/\'\'}
out_path=${engine_out//\'/\'\'}
cat >"$work/convert.sql" <<EOF
COPY (SELECT * FROM read_json('$sql_path/.claude/projects/**/*.jsonl', format = 'newline_delimited',
                              union_by_name = true, maximum_object_size = 268435456))
  TO '$out_path/transcripts.parquet' (FORMAT parquet, COMPRESSION zstd, COMPRESSION_LEVEL 3);
EOF
/usr/bin/time -v -o "$work/engine.time" "$duckdb" <"$work/convert.sql" >/dev/null
read -r engine_wall engine_rss < <(figures "$work/engine.time")
engine_size=$(du -sm "$engine_out" | cut -f1)

# tidewright, with the fake home as its home: its configuration defaults, its state file and the
# Claude directory it reads all live there.
tw_out="$work/tidewright-out"
rm -rf "$tw_out" "$home/.tidewright"
extra=(--skip-analytics)
[ "${ANALYTICS:-0}" = 1 ] && extra=()
HOME="$home" PATH="$build/bin:$PATH" /usr/bin/time -v -o "$work/tidewright.time" \
  "$tidewright" export --output "$tw_out" "${extra[@]}" >"$work/tidewright.log" 2>&1 ||
  { echo "tidewright export failed; see $work/tidewright.log" >&2; exit 1; }
read -r tw_wall tw_rss < <(figures "$work/tidewright.time")
tw_size=$(du -sm "$tw_out" | cut -f1)

printf '\n%-22s %10s %14s %12s\n' "" "wall (s)" "peak RSS (MB)" "output (MB)"
printf '%-22s %10s %14s %12s\n' "tidewright export" "$tw_wall" "$tw_rss" "$tw_size"
printf '%-22s %10s %14s %12s\n' "engine JSON->Parquet" "$engine_wall" "$engine_rss" "$engine_size"
python3 - "$tw_wall" "$engine_wall" "$tw_rss" "$engine_rss" "$corpus_mb" <<'EOF'
import sys
tw, en, tw_rss, en_rss, mb = map(float, sys.argv[1:])
print(f"\nratio tidewright/engine: wall {tw / en:.2f}x, peak memory {tw_rss / en_rss:.2f}x")
print(f"throughput: tidewright {mb / tw:.0f} MB/s, engine {mb / en:.0f} MB/s")
EOF
