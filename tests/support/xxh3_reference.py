#!/usr/bin/env python3
"""XXH3-64 (seed 0) for inputs of up to 128 bytes, written apart from the
library from the algorithm's description, with the default secret read from
the system's xxhash.h. The tests' pinned XXH3 values come from here:

    tests/support/xxh3_reference.py metrics/cpu a/b orders
    tests/support/xxh3_reference.py --hex 030000008877665544332211090000000000000000000000aabb
"""
import re
import struct
import sys

_src = open("/usr/include/xxhash.h").read()
_blk = _src[_src.index("XXH3_kSecret[XXH_SECRET_DEFAULT_SIZE] = {"):]
SECRET = bytes(int(x, 16) for x in re.findall(r"0x([0-9a-f]{2})", _blk[: _blk.index("};")]))
assert len(SECRET) == 192

M = (1 << 64) - 1
P1, P2, P3 = 0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9


def r32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def r64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & M


def fold(a, b):  # 64x64 -> 128 multiply, halves xored
    p = a * b
    return (p & M) ^ (p >> 64)


def avalanche(h):
    h ^= h >> 37
    h = (h * 0x165667919E3779F9) & M
    return h ^ (h >> 32)


def xxh64_avalanche(h):
    h ^= h >> 33
    h = (h * P2) & M
    h ^= h >> 29
    h = (h * P3) & M
    return h ^ (h >> 32)


def mix16(b, o, so):
    return fold(r64(b, o) ^ r64(SECRET, so), r64(b, o + 8) ^ r64(SECRET, so + 8))


def xxh3_64(b):
    n = len(b)
    if n == 0:
        return xxh64_avalanche(r64(SECRET, 56) ^ r64(SECRET, 64))
    if n <= 3:
        combined = (b[0] << 16) | (b[n >> 1] << 24) | b[n - 1] | (n << 8)
        return xxh64_avalanche(combined ^ (r32(SECRET, 0) ^ r32(SECRET, 4)))
    if n <= 8:
        h = ((r32(b, n - 4) + (r32(b, 0) << 32)) & M) ^ (r64(SECRET, 8) ^ r64(SECRET, 16))
        h ^= rotl(h, 49) ^ rotl(h, 24)
        h = (h * 0x9FB21C651E98DF25) & M
        h ^= (h >> 35) + n
        h = (h * 0x9FB21C651E98DF25) & M
        return h ^ (h >> 28)
    if n <= 16:
        lo = r64(b, 0) ^ (r64(SECRET, 24) ^ r64(SECRET, 32))
        hi = r64(b, n - 8) ^ (r64(SECRET, 40) ^ r64(SECRET, 48))
        swapped = int.from_bytes(lo.to_bytes(8, "little"), "big")
        return avalanche((n + swapped + hi + fold(lo, hi)) & M)
    assert n <= 128, "longer inputs take the striped path, not written here"
    acc = n * P1
    if n > 32:
        if n > 64:
            if n > 96:
                acc += mix16(b, 48, 96) + mix16(b, n - 64, 112)
            acc += mix16(b, 32, 64) + mix16(b, n - 48, 80)
        acc += mix16(b, 16, 32) + mix16(b, n - 32, 48)
    acc += mix16(b, 0, 0) + mix16(b, n - 16, 16)
    return avalanche(acc & M)


if __name__ == "__main__":
    assert xxh3_64(b"") == 0x2D06800538D394C2  # the published empty-input value
    args = sys.argv[1:]
    as_hex = bool(args) and args[0] == "--hex"
    for a in args[1:] if as_hex else args:
        data = bytes.fromhex(a) if as_hex else a.encode()
        print(a, "%016x" % xxh3_64(data))
