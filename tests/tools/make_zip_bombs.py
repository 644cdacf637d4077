#!/usr/bin/python3
"""Writes ZIP archives whose one deflated NPY member inflates to far more
than its known shape allows (decompression bombs), small on disk, into
OUT_DIR, with a valid cache beside them:

  ok.kyrhrtf                       a valid compiled HRTF cache
  bomb_coefficients.kyrhrtf        coefficients.npy inflates to 1.5 GiB
                                   (shape (100663296,) of '<c16'); its
                                   declared size and CRC-32 are the true ones
  bomb_undeclared.kyrhrtf          the same member, declared size 0
  bomb_metadata.kyrhrtf            metadata_json.npy inflates to 1 GiB
  bomb_kernels.npz                 kernel tables whose qmf_synthesis_basis.npy
                                   inflates to 1.5 GiB

The deflate stream of the zeros is one compressed mebibyte repeated: after
a full flush the compressor starts afresh, so every mebibyte of zeros
compresses to the same bytes, and the stream is written without compressing
gigabytes.

Usage: make_zip_bombs.py OUT_DIR
"""
import io
import json
import os
import struct
import sys
import zlib

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import kyrhrtf_writer as kw  # noqa: E402
import make_kyrhrtf_fixtures as fixtures  # noqa: E402

MIB = 1 << 20


def npy_header(descr, shape):
    """An NPY 1.0 header (preamble included) for `descr` and `shape`."""
    text = "{'descr': '%s', 'fortran_order': False, 'shape': (%s), }" % (
        descr, ", ".join(str(d) for d in shape) + ("," if len(shape) == 1 else ""))
    pad = 64 - (10 + len(text) + 1) % 64
    text += " " * pad + "\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(text)) + text.encode("ascii")


def zero_bomb(prefix, zero_mib):
    """(raw deflate stream, inflated size, CRC-32) of `prefix` followed by
    `zero_mib` mebibytes of zero bytes."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    head = c.compress(prefix) + c.flush(zlib.Z_FULL_FLUSH)
    zeros = bytes(MIB)
    block = c.compress(zeros) + c.flush(zlib.Z_FULL_FLUSH)
    again = c.compress(zeros) + c.flush(zlib.Z_FULL_FLUSH)
    assert block == again, "a fresh compressor must code every mebibyte alike"
    stream = head + block * zero_mib + c.flush(zlib.Z_FINISH)
    crc = zlib.crc32(prefix)
    for _ in range(zero_mib):
        crc = zlib.crc32(zeros, crc)
    # The stream inflates to what it claims (checked on the first mebibytes).
    d = zlib.decompressobj(-15)
    assert d.decompress(stream, len(prefix) + 4 * MIB) == prefix + bytes(4 * MIB)
    return stream, len(prefix) + zero_mib * MIB, crc


def write_zip(path, members):
    """members: (name, method, data, uncompressed size, crc) in order."""
    out = io.BytesIO()
    central = io.BytesIO()
    for name, method, data, size, crc in members:
        offset = out.tell()
        raw = name.encode("utf-8")
        out.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21, crc, len(data), size, len(raw), 0))
        out.write(raw)
        out.write(data)
        central.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, method, 0, 0x21, crc, len(data), size,
                                  len(raw), 0, 0, 0, 0, 0, offset))
        central.write(raw)
    start = out.tell()
    directory = central.getvalue()
    out.write(directory)
    out.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(members), len(members), len(directory), start, 0))
    with open(path, "wb") as f:
        f.write(out.getvalue())


def stored(name, data):
    return (name, 0, data, len(data), zlib.crc32(data))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    arrays = fixtures.base_arrays()
    text = json.dumps(fixtures.base_meta(arrays), ensure_ascii=False)
    kw.write_cache(os.path.join(out, "ok.kyrhrtf"), arrays, text)
    members = fixtures.member_bytes(arrays, text)

    def cache(name, replaced, bomb, declared=True):
        stream, size, crc = bomb
        entries = []
        for member, data in members:
            if member == replaced:
                entries.append((member, 8, stream, size if declared else 0, crc if declared else 0))
            else:
                entries.append(stored(member, data))
        write_zip(os.path.join(out, name), entries)

    # 1.5 GiB of complex zeros: 100663296 elements of 16 bytes.
    coefficients = zero_bomb(npy_header("<c16", (1536 * MIB // 16,)), 1536)
    cache("bomb_coefficients.kyrhrtf", "coefficients.npy", coefficients)
    cache("bomb_undeclared.kyrhrtf", "coefficients.npy", coefficients, declared=False)
    # A scalar text of 268435456 UTF-32 units (1 GiB), all zero.
    cache("bomb_metadata.kyrhrtf", "metadata_json.npy", zero_bomb(npy_header("<U268435456", ()), 1024))

    tables = [
        ("qmf_analysis_coefficients.npy", np.zeros((64, 10), "<f4")),
        ("hybrid_analysis_low_kernel.npy", np.zeros((3, 2, 13, 16, 2), "<f4")),
        ("hybrid_synthesis_indices.npy", np.zeros((154, 4), "<i2")),
        ("hybrid_synthesis_values.npy", np.zeros(154, "<f4")),
        ("qmf_synthesis_basis.npy", None),
        ("qmf_synthesis_taps.npy", np.zeros((64, 10, 4), "<f8")),
    ]
    basis = zero_bomb(npy_header("<f8", (1536 * MIB // 8,)), 1536)
    entries = []
    for name, array in tables:
        if array is None:
            entries.append((name, 8, basis[0], basis[1], basis[2]))
        else:
            entries.append(stored(name, fixtures.npy_bytes(array)))
    write_zip(os.path.join(out, "bomb_kernels.npz"), entries)


if __name__ == "__main__":
    main()
