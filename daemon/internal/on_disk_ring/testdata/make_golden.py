#!/usr/bin/env python3
# Writes the golden ring files from the layout alone (not from the code
# under test): 64-byte header, then the data area.
import struct, zlib

def crc(b):
    return struct.pack(">I", zlib.crc32(b) & 0xffffffff)

def legacy_header(cap, total):
    # Files written before the bookkeeping: bytes 28..63 are zero.
    head = b"VRNG" + struct.pack(">I", 1) + struct.pack(">q", cap) + struct.pack(">q", total)
    return head + crc(head) + bytes(36)

def header(cap, total, held, hole_end=0, hole_len=0, reserve=None, epoch=0):
    if reserve is None:
        reserve = total
    head = b"VRNG" + struct.pack(">I", 1) + struct.pack(">q", cap) + struct.pack(">q", total)
    head += crc(head)
    head += struct.pack(">I", 0x80000000 | held) + struct.pack(">qqq", hole_end, hole_len, reserve)
    head += struct.pack(">I", epoch)
    return head + crc(head)

def write(name, head, data):
    with open(name, "wb") as f:
        f.write(head + data)

write("fresh_cap64.ring", header(64, 0, 0), bytes(64))
# After one reset: the epoch moved on.
write("reset_cap64.ring", header(64, 0, 0, epoch=1), bytes(64))
# Ten bytes "0123456789" into capacity 8: "01" is skipped, "234567" lands at
# positions 2..7, "89" wraps to 0..1; all 8 held.
write("wrap_cap8_total10.ring", header(8, 10, 8), b"89234567")
# Three writes of "abcde" into capacity 8: total 15, oldest held offset 7.
write("three_writes_cap8_total15.ring", header(8, 15, 8), b"deabcdec")
# The same two layouts as written before the bookkeeping existed.
write("legacy_wrap_cap8_total10.ring", legacy_header(8, 10), b"89234567")
write("legacy_three_writes_cap8_total15.ring", legacy_header(8, 15), b"deabcdec")
