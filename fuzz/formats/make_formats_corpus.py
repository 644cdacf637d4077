"""Writes the seed corpora of the inflate_raw, zip_archive and npy_parse
fuzzers (run from the repository top folder with /usr/bin/python3): small
raw DEFLATE streams from zlib (stored, fixed, dynamic, each strategy, a sync
flush), small ZIP archives from zipfile and numpy (stored, deflated, a
comment, duplicate names), and NPY images from numpy (versions 1 to 3,
column-major, unicode, refused types).  Each corpus also holds a seed or two
of tens of KiB for the large-input paths: stored blocks of 64 KiB, matches
far back in the window, members longer than the window, arrays of many
rows."""
import io
import os
import warnings
import zipfile
import zlib

import numpy as np

TEXT = b"the quick brown fox jumps over the lazy dog; " * 6 + bytes(range(64))


def noise(n, seed):
    """n bytes that zlib cannot shorten (a fixed generator, so the seeds are the same from run to run)."""
    return np.random.default_rng(seed).integers(0, 256, n, dtype=np.uint8).tobytes()


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def deflate(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY, flush=None):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    if flush is None:
        return c.compress(data) + c.flush()
    half = len(data) // 2
    return c.compress(data[:half]) + c.flush(flush) + c.compress(data[half:]) + c.flush()


def inflate_corpus():
    out = "fuzz/corpus/inflate_raw"
    write(out, "stored", deflate(TEXT, 0))
    write(out, "dynamic", deflate(TEXT, 9))
    write(out, "fixed", deflate(TEXT, 6, zlib.Z_FIXED))
    write(out, "huffman", deflate(TEXT, 6, zlib.Z_HUFFMAN_ONLY))
    write(out, "rle", deflate(bytes(100) + TEXT[:50] + bytes(60), 6, zlib.Z_RLE))
    write(out, "sync_flush", deflate(TEXT, 6, flush=zlib.Z_SYNC_FLUSH))
    write(out, "abc", bytes.fromhex("4b4c4a0600"))
    write(out, "long_stored", deflate(noise(70000, 1), 0))
    # Matches 30000 bytes back: the start repeated after a run of noise.
    far = noise(30000, 2)
    write(out, "far_matches", deflate(far + far[:8000] + TEXT, 9))


def zip_corpus():
    out = "fuzz/corpus/zip_archive"
    for name, method in [("stored.zip", zipfile.ZIP_STORED), ("deflated.zip", zipfile.ZIP_DEFLATED)]:
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", method) as z:
            z.writestr("a.txt", TEXT[:120])
            z.writestr("empty", b"")
        write(out, name, buf.getvalue())
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("x", b"1")
        z.comment = b"a comment"
    write(out, "comment.zip", buf.getvalue())
    buf = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("d", b"one")
            z.writestr("d", b"two")
    write(out, "duplicates.zip", buf.getvalue())
    buf = io.BytesIO()
    np.savez_compressed(buf, a=np.arange(6, dtype="<i2").reshape(2, 3), m=np.array("meta"))
    write(out, "savez_compressed.npz", buf.getvalue())
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("long_deflated", noise(40000, 3) + TEXT * 40, compress_type=zipfile.ZIP_DEFLATED)
        z.writestr("long_stored", noise(40000, 4), compress_type=zipfile.ZIP_STORED)
    write(out, "long_members.zip", buf.getvalue())


def npy(arr, version=(1, 0)):
    buf = io.BytesIO()
    np.lib.format.write_array(buf, arr, version=version, allow_pickle=False)
    return buf.getvalue()


def npy_corpus():
    out = "fuzz/corpus/npy_parse"
    write(out, "f8_v1.npy", npy(np.linspace(0, 1, 5)))
    write(out, "c16_v2.npy", npy(np.array([1 + 2j, 3 - 4j]), (2, 0)))
    write(out, "i2_fortran_v3.npy", npy(np.asfortranarray(np.arange(6, dtype="<i2").reshape(2, 3)), (3, 0)))
    write(out, "u1.npy", npy(np.arange(4, dtype="|u1")))
    write(out, "i8.npy", npy(np.array([2**40, -1], dtype="<i8")))
    write(out, "f4_fortran.npy", npy(np.asfortranarray(np.arange(24, dtype="<f4").reshape(2, 3, 4))))
    write(out, "unicode_scalar.npy", npy(np.array("caf\u00e9")))
    write(out, "big_endian.npy", npy(np.arange(2, dtype=">f8")))
    write(out, "rows_f4.npy", npy(np.arange(16384, dtype="<f4").reshape(4096, 4)))


if __name__ == "__main__":
    inflate_corpus()
    zip_corpus()
    npy_corpus()
