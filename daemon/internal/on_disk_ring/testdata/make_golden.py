#!/usr/bin/env python3
# Writes the golden ring files from the layout alone (not from the code
# under test): 64-byte header, then the data area.
import struct, zlib

def header(cap, total):
    head = b"VRNG" + struct.pack(">I", 1) + struct.pack(">q", cap) + struct.pack(">q", total)
    return head + struct.pack(">I", zlib.crc32(head) & 0xffffffff) + bytes(36)

def write(name, cap, total, data):
    assert len(data) == cap
    with open(name, "wb") as f:
        f.write(header(cap, total) + data)

write("fresh_cap64.ring", 64, 0, bytes(64))
# Ten bytes "0123456789" into capacity 8: "01" is skipped, "234567" lands at
# positions 2..7, "89" wraps to 0..1.
write("wrap_cap8_total10.ring", 8, 10, b"89234567")
# Three writes of "abcde" into capacity 8: total 15, oldest held offset 7.
write("three_writes_cap8_total15.ring", 8, 15, b"deabcdec")
