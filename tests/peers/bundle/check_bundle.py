#!/usr/bin/env python3
"""Checks the layout of a bundle file, independently of the C++ writer and reader.

  check_bundle.py BUNDLE

The footer block is the last 65536 bytes: UTF-8 JSON from its first byte, then only zero bytes. The JSON
is {"version":1,"footer_size":65536,"files":[...]} with entries {"name","offset","length"} in that key
order, names unique and sorted by their bytes, the first offset 0, each next offset the previous offset
plus the previous length, and the footer block starting right after the last file. Prints one line per
file: name, offset and length separated by tabs. Exits 1 with a reason on the first violation.

Standard library only.
"""

import json
import sys

FOOTER_SIZE = 65536


def fail(reason):
    sys.stderr.write("bad bundle: %s\n" % reason)
    sys.exit(1)


def check(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < FOOTER_SIZE:
        fail("%d bytes, shorter than the footer block" % len(data))
    block = data[-FOOTER_SIZE:]
    end = block.find(b"\0")
    text = block if end < 0 else block[:end]
    if end >= 0 and block[end:].strip(b"\0"):
        fail("non-zero bytes after the footer JSON")
    try:
        doc = json.loads(text.decode("utf-8"), object_pairs_hook=lambda pairs: pairs)
    except (UnicodeDecodeError, ValueError) as e:
        fail("footer is not JSON: %s" % e)
    if [k for k, _ in doc] != ["version", "footer_size", "files"]:
        fail("footer keys %r" % [k for k, _ in doc])
    top = dict(doc)
    if top["version"] != 1 or top["footer_size"] != FOOTER_SIZE:
        fail("version %r footer_size %r" % (top["version"], top["footer_size"]))
    if json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False).encode("utf-8") != text:
        fail("footer JSON is not compact")
    offset = 0
    previous = None
    lines = []
    for entry in top["files"]:
        if [k for k, _ in entry] != ["name", "offset", "length"]:
            fail("entry keys %r" % [k for k, _ in entry])
        e = dict(entry)
        name = e["name"].encode("utf-8")
        if previous is not None and not previous < name:
            fail("names not sorted or repeated: %r then %r" % (previous, name))
        previous = name
        if e["offset"] != offset:
            fail("%r at offset %d, expected %d" % (e["name"], e["offset"], offset))
        offset += e["length"]
        lines.append("%s\t%d\t%d" % (e["name"], e["offset"], e["length"]))
    if offset != len(data) - FOOTER_SIZE:
        fail("files end at %d, footer block starts at %d" % (offset, len(data) - FOOTER_SIZE))
    sys.stdout.write("".join(line + "\n" for line in lines))


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    check(argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
