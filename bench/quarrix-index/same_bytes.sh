#!/usr/bin/env bash
# Checks that a change to the segment writer keeps every byte it writes: indexes the corpus with the
# benchmark program into <new>, then compares each segment component (by extension, since segment ids
# differ between runs) with the one in <reference>, written the same way by the program before the change.
#
#   bench/quarrix-index/same_bytes.sh <bench program> <corpus.jsonl> <reference folder> <new folder>
set -euo pipefail
program=$1 corpus=$2 ref=$3 new=$4
"$program" "$corpus" "$new" >/dev/null
digest() { (cd "$1" && for f in *.term *.idx *.pos *.fieldnorm *.fast *.store; do
  echo "${f##*.} $(sha256sum <"$f" | cut -d' ' -f1)"; done) }
if diff <(digest "$ref") <(digest "$new"); then
  echo "same bytes"
else
  echo "segment files differ" >&2
  exit 1
fi
