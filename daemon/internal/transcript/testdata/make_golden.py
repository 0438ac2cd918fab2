#!/usr/bin/env python3
# Writes the golden transcript triples from the file layouts alone (not
# from the code under test).
import struct

MARK = b"\x00vormel-transcript-discontinuity:"

def be(v):
    return struct.pack(">Q", v)

def triple(prefix, records, origin, checkpoints):
    lines, idx, off = b"", be(origin), 0
    for r in records:
        idx += be(off)
        lines += r + b"\n"
        off += len(r) + 1
    open(prefix + ".transcript", "wb").write(lines)
    open(prefix + ".transcript.idx", "wb").write(idx)
    open(prefix + ".transcript.times", "wb").write(b"".join(struct.pack(">qq", l, t) for l, t in checkpoints))

# Three records from a fresh transcript, a checkpoint after them.
triple("three", [b"one", b"\x1b[1mtwo\x1b[m", b"three"], 0, [(3, 1700000000)])

# Ten 7-byte records, trimmed with the limits 64 above / 32 kept: the first
# entry at or past 80 - 32 = 48 is entry 6, so six lines (48 bytes) go and
# the record takes number 5; the time file keeps the checkpoints above 5.
ten = [b"line-%02d" % i for i in range(10)]
triple("ten", ten, 0, [(3, 1700000001), (10, 1700000002)])
rec = MARK + b" 6 earlier lines (48 bytes) were dropped to keep this transcript within its size limit"
triple("ten_trimmed", [rec] + ten[6:], 5, [(10, 1700000002)])
