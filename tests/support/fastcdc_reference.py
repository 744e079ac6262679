#!/usr/bin/env python3
"""FastCDC 2020 chunk lengths, written apart from the library: the paper's
byte-at-a-time form (fp = (fp << 1) + Gear[b]; the strict mask before the
average size, the loose one after; a cut where fp & mask is zero), the Gear
table from its MD5 derivation and the reference implementation's mask table.
The content is SHA-256 of each little-endian u64 counter 0, 1, 2, ...
concatenated. Prints the lengths the chunking tests pin.
"""
import hashlib
import struct

M = (1 << 64) - 1
GEAR = [int.from_bytes(hashlib.md5(bytes([i]) * 64).digest()[:8], "big") for i in range(256)]
MASKS = [0, 0, 0, 0, 0,
         0x0000000001804110, 0x0000000001803110, 0x0000000018035100, 0x0000001800035300,
         0x0000019000353000, 0x0000590003530000, 0x0000d90003530000, 0x0000d90103530000,
         0x0000d90303530000, 0x0000d90313530000, 0x0000d90f03530000, 0x0000d90303537000,
         0x0000d90703537000, 0x0000d90707537000, 0x0000d91707537000, 0x0000d91747537000,
         0x0000d91767537000, 0x0000d93767537000, 0x0000d93777537000, 0x0000d93777577000,
         0x0000db3777577000]


def content(n):
    out = bytearray()
    i = 0
    while len(out) < n:
        out += hashlib.sha256(struct.pack("<Q", i)).digest()
        i += 1
    return bytes(out[:n])


def cut(d, mn, avg, mx):
    if len(d) <= mn:
        return len(d)
    bits = avg.bit_length() - 1  # avg is a power of two here
    strict, loose = MASKS[bits + 2], MASKS[bits - 2]
    n = min(len(d), mx)
    fp = 0
    # Positions go in pairs in the two-byte form: the scan ends at the last whole pair.
    for i in range(mn, n // 2 * 2):
        fp = ((fp << 1) + GEAR[d[i]]) & M
        if fp & (strict if i < avg else loose) == 0:
            return i
    return n


def lengths(d, mn, avg, mx):
    out, off = [], 0
    while off < len(d):
        c = cut(d[off:off + mx], mn, avg, mx)
        out.append(c)
        off += c
    return out


if __name__ == "__main__":
    for size, params in ((1 << 20, (4096, 16384, 65536)), (24 << 20, (1 << 20, 4 << 20, 16 << 20))):
        print(size, params, lengths(content(size), *params))
