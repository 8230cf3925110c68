#!/usr/bin/env python3
"""Writes a document store with its own block packing, skip index and LZ4 blocks (python3-lz4).

300 documents "doc-<i>" repeated i % 17 + 1 times, 5 documents per block. Usage: write_store.py OUT
"""
import struct
import sys

import lz4.block


def vint(n):
    out = bytearray()
    while n >= 128:
        out.append(n & 0x7F)
        n >>= 7
    out.append(n | 0x80)
    return bytes(out)


def checkpoint_block(cps):
    if not cps:
        return b""
    out = vint(len(cps)) + vint(cps[0][0]) + vint(cps[0][2])
    for d0, d1, b0, b1 in cps:
        out += vint(d1 - d0) + vint(b1 - b0)
    return out


def skip_index(layer0):
    layers = []
    current = layer0
    while True:
        buf = bytearray()
        upper = []
        for k in range(0, len(current), 8):
            group = current[k:k + 8]
            start = len(buf)
            buf += checkpoint_block(group)
            upper.append((group[0][0], group[-1][1], start, len(buf)))
        layers.append(bytes(buf))
        if len(upper) <= 1:
            break
        current = upper
    out = vint(len(layers))
    total = 0
    for layer in reversed(layers):
        total += len(layer)
        out += vint(total)
    for layer in reversed(layers):
        out += layer
    return out


def main():
    docs = [(("doc-%d" % i) * (i % 17 + 1)).encode() for i in range(300)]
    data = bytearray()
    checkpoints = []
    for first in range(0, len(docs), 5):
        group = docs[first:first + 5]
        block = bytearray()
        offsets = []
        for d in group:
            offsets.append(len(block))
            block += d
        for o in offsets:
            block += struct.pack("<I", o)
        block += struct.pack("<I", len(offsets))
        stored = lz4.block.compress(bytes(block), store_size=True)
        checkpoints.append((first, first + len(group), len(data), len(data) + len(stored)))
        data += stored
    out = bytes(data) + skip_index(checkpoints)
    out += struct.pack("<IQB", 2, len(data), 1) + b"\x00" * 15
    with open(sys.argv[1], "wb") as f:
        f.write(out)


main()
