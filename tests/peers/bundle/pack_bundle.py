#!/usr/bin/env python3
"""Packs an index folder into a single bundle file, written independently of the C++ reader.

The bundle holds the folder's files one after another from offset 0, then a footer block of exactly
65536 bytes: the UTF-8 JSON table of the files followed by zero bytes up to the end of the block.

  pack_bundle.py pack FOLDER OUT            pack every regular file of FOLDER (sorted by name)
  pack_bundle.py craft KIND OUT             write a bundle whose footer is KIND (see CRAFTED)

Standard library only.
"""

import json
import os
import sys

FOOTER_SIZE = 65536
PAYLOAD = b"hello bundle"  # the one file of crafted bundles, named "a.txt"


def footer_block(text):
    data = text.encode("utf-8") if isinstance(text, str) else text
    if len(data) > FOOTER_SIZE:
        raise SystemExit("footer text of %d bytes does not fit the block" % len(data))
    return data + b"\0" * (FOOTER_SIZE - len(data))


def footer_json(files, version=1, **extra):
    doc = {"version": version, "footer_size": FOOTER_SIZE, "files": files}
    doc.update(extra)
    return json.dumps(doc)


def pack(folder, out):
    files = []
    with open(out, "wb") as dst:
        offset = 0
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if not os.path.isfile(path):
                continue
            with open(path, "rb") as src:
                data = src.read()
            dst.write(data)
            files.append({"name": name, "offset": offset, "length": len(data)})
            offset += len(data)
        dst.write(footer_block(footer_json(files)))


def entry(offset=0, length=len(PAYLOAD), name="a.txt"):
    return {"name": name, "offset": offset, "length": length}


def exact_size_footer():
    # A JSON text of exactly 65536 bytes: padding spaces inside the object fill the block, so no zero
    # byte is left.
    body = footer_json([entry()])
    return body[:-1] + " " * (FOOTER_SIZE - len(body)) + "}"


# Each kind: the bytes before the footer block and the footer block's text (or raw block).
CRAFTED = {
    "good": lambda: (PAYLOAD, footer_json([entry()])),
    "too_small": lambda: (b"", None),
    "footer_only": lambda: (b"", footer_json([])),
    "no_zero_byte": lambda: (PAYLOAD, exact_size_footer()),
    "trailing_text": lambda: (PAYLOAD, footer_json([entry()]) + " x"),
    "trailing_space": lambda: (PAYLOAD, footer_json([entry()]) + " \n\t"),
    "after_zero": lambda: (PAYLOAD, footer_json([entry()]).encode() + b"\0garbage{"),
    "version_2": lambda: (PAYLOAD, footer_json([entry()], version=2)),
    "extra_key": lambda: (PAYLOAD, footer_json([entry()], comment="packed by hand")),
    "odd_footer_size": lambda: (PAYLOAD, json.dumps({"version": 1, "footer_size": 7, "files": [entry()]})),
    "repeated_name": lambda: (PAYLOAD, footer_json([entry(0, 5), entry(6, 6)])),
    "array_footer": lambda: (PAYLOAD, json.dumps([1, FOOTER_SIZE, [["a.txt", 0, len(PAYLOAD)]]])),
    "short_array": lambda: (PAYLOAD, json.dumps([1, FOOTER_SIZE])),
    "short_entry_array": lambda: (PAYLOAD, json.dumps([1, FOOTER_SIZE, [["a.txt", 0]]])),
    "duplicate_key": lambda: (PAYLOAD, '{"version":1,"version":1,"footer_size":65536,"files":[]}'),
    "missing_files": lambda: (PAYLOAD, '{"version":1,"footer_size":65536}'),
    "negative_offset": lambda: (PAYLOAD, footer_json([entry(-1)])),
    "past_end": lambda: (PAYLOAD, footer_json([entry(0, len(PAYLOAD) + FOOTER_SIZE + 1)])),
    "overflow": lambda: (PAYLOAD, footer_json([entry(2**64 - 1, 2)])),
    "not_json": lambda: (PAYLOAD, "not json"),
}


def craft(kind, out):
    before, text = CRAFTED[kind]()
    with open(out, "wb") as dst:
        if text is None:
            dst.write(b"\0" * (FOOTER_SIZE - 1))
            return
        dst.write(before)
        dst.write(footer_block(text))


def main(argv):
    if len(argv) == 4 and argv[1] == "pack":
        pack(argv[2], argv[3])
    elif len(argv) == 4 and argv[1] == "craft":
        craft(argv[2], argv[3])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
