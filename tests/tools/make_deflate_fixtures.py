#!/usr/bin/python3
"""Raw DEFLATE streams written by zlib, for the inflate tests.

usage: make_deflate_fixtures.py OUTDIR

For each input (random, text-like, repetitive with matches up to 32768 bytes
back) writes NAME.raw and, for each way of compressing it, NAME.VARIANT.deflate
(zlib.compressobj(level, DEFLATED, -15, 9, strategy)); MANIFEST lists
"raw-file deflate-file" per line.
"""
import os
import random
import sys
import zlib


def text_like(rng, size):
    words = ["the", "object", "renderer", "speaker", "layout", "frame", "gain", "matrix",
             "audio", "metadata", "binaural", "filter", "bank", "channel", "sample", "of",
             "and", "to", "in", "a", "with", "for", "is", "on", "that", "by", "this"]
    out = []
    n = 0
    while n < size:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(3, 14)))
        line = line.capitalize() + (". " if rng.random() < 0.8 else ",\n")
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def repetitive(rng, size):
    # A random block repeated with small changes, so that the best matches
    # lie close to the 32506 bytes back that zlib reaches at most; runs and
    # short periods in between.
    block = bytearray(rng.randbytes(30000))
    out = bytearray()
    while len(out) < size:
        for _ in range(8):
            block[rng.randrange(len(block))] = rng.randrange(256)
        out += block
        out += bytes([rng.randrange(256)]) * rng.randint(1, 600)
        out += bytes(rng.randbytes(rng.randint(2, 7))) * rng.randint(1, 200)
    return bytes(out[:size])


def compress(data, level, strategy=zlib.Z_DEFAULT_STRATEGY, flushes=None, chunk=None):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    if chunk is None:
        return c.compress(data) + c.flush()
    parts = []
    for i, start in enumerate(range(0, len(data), chunk)):
        parts.append(c.compress(data[start:start + chunk]))
        parts.append(c.flush(flushes[i % len(flushes)]))
    parts.append(c.flush())
    return b"".join(parts)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(20240518)
    inputs = {
        "random": rng.randbytes(1 << 20),
        "text": text_like(rng, 2 << 20),
        "repetitive": repetitive(rng, 4 << 20),
        "tiny": b"a",
        "empty": b"",
    }
    variants = {
        "level0": dict(level=0),
        "level1": dict(level=1),
        "level6": dict(level=6),
        "level9": dict(level=9),
        "fixed": dict(level=6, strategy=zlib.Z_FIXED),
        "huffman": dict(level=6, strategy=zlib.Z_HUFFMAN_ONLY),
        "rle": dict(level=6, strategy=zlib.Z_RLE),
        "filtered": dict(level=6, strategy=zlib.Z_FILTERED),
        "flushes": dict(level=6, flushes=[zlib.Z_SYNC_FLUSH, zlib.Z_FULL_FLUSH, zlib.Z_NO_FLUSH], chunk=77777),
    }
    lines = []
    for name, data in inputs.items():
        raw = f"{name}.raw"
        with open(os.path.join(out, raw), "wb") as f:
            f.write(data)
        for vname, args in variants.items():
            stream = compress(data, **args)
            assert zlib.decompress(stream, -15) == data
            fname = f"{name}.{vname}.deflate"
            with open(os.path.join(out, fname), "wb") as f:
                f.write(stream)
            lines.append(f"{raw} {fname}\n")
    with open(os.path.join(out, "MANIFEST"), "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
