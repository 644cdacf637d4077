#!/usr/bin/python3
"""ZIP archives written by numpy and Python's zipfile, for the ZIP reader tests.

usage: make_zip_fixtures.py OUTDIR

MANIFEST lists every central-directory entry of the readable archives as
"archive<TAB>index<TAB>name as hex<TAB>method<TAB>expected content file",
the content being what zipfile itself extracts.  CRC lists "length<TAB>crc"
of prefixes of random.bin as zlib.crc32 computes them.  Archives that the
reader must refuse are written beside them (see main()).
"""
import io
import os
import random
import subprocess
import sys
import warnings
import zipfile
import zlib

import numpy as np


def members(rng):
    text = "".join(f"line {i}: the quick brown fox jumps over the lazy dog {i * i}\n" for i in range(5000))
    return [
        ("random.bin", rng.randbytes(200_000)),
        ("text.txt", text.encode()),
        ("zeros.bin", bytes(100_000)),
        ("empty.txt", b""),
        ("one.bin", b"\x7f"),
        ("dir/caf\u00e9.txt", "caf\u00e9 cr\u00e8me\n".encode()),
    ]


class Unseekable(io.RawIOBase):
    """A write-only stream without seek/tell: zipfile then writes data descriptors."""

    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def write(self, b):
        return self.f.write(b)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(1951)
    data = members(rng)
    arrays = {
        "coefficients": (np.arange(36 * 2 * 77) * (0.5 - 0.25j)).reshape(36, 2, 77).astype("<c16"),
        "band": np.linspace(0.0, 24000.0, 77),
        "indices": np.arange(154 * 4, dtype="<i2").reshape(154, 4),
        "fortran": np.asfortranarray(np.arange(640, dtype="<f4").reshape(64, 10)),
        "metadata_json": np.array('{"format_version": 1, "name": "caf\u00e9"}'),
    }
    readable = []

    np.savez(os.path.join(out, "savez.npz"), **arrays)
    readable.append("savez.npz")
    np.savez_compressed(os.path.join(out, "savez_compressed.npz"), **arrays)
    readable.append("savez_compressed.npz")

    for level in range(10):
        name = f"deflate_level{level}.zip"
        with zipfile.ZipFile(os.path.join(out, name), "w", zipfile.ZIP_DEFLATED, compresslevel=level) as z:
            for n, d in data:
                z.writestr(n, d)
        readable.append(name)
    with zipfile.ZipFile(os.path.join(out, "stored.zip"), "w", zipfile.ZIP_STORED) as z:
        for n, d in data:
            z.writestr(n, d)
    readable.append("stored.zip")

    with open(os.path.join(out, "descriptors.zip"), "wb") as f:
        with zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_DEFLATED) as z:
            for n, d in data[:3]:
                with z.open(n, "w") as m:
                    m.write(d)
    readable.append("descriptors.zip")

    with zipfile.ZipFile(os.path.join(out, "comment_max.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("text.txt", data[1][1])
        z.comment = bytes(rng.randrange(65, 91) for _ in range(65535))
    readable.append("comment_max.zip")

    with zipfile.ZipFile(os.path.join(out, "empty.zip"), "w") as z:
        pass
    readable.append("empty.zip")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with zipfile.ZipFile(os.path.join(out, "duplicates.zip"), "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("same.txt", b"first copy\n")
            z.writestr("other.txt", b"between\n")
            z.writestr("same.txt", b"second copy, longer\n")
    readable.append("duplicates.zip")

    # Refused or special archives.
    with zipfile.ZipFile(os.path.join(out, "bzip2.zip"), "w", zipfile.ZIP_BZIP2) as z:
        z.writestr("data.bin", data[1][1])
    with zipfile.ZipFile(os.path.join(out, "comment_signature.zip"), "w") as z:
        z.writestr("one.bin", b"\x7f")
        # An end-record signature 6 bytes before the end of the file.
        z.comment = b"note PK\x05\x06zz"
    # Python's zipfile cannot encrypt; the zip program (from the set-up) can.
    src = os.path.join(out, "plain")
    os.makedirs(src, exist_ok=True)
    with open(os.path.join(src, "secret.txt"), "wb") as f:
        f.write(data[1][1])
    subprocess.run(["zip", "-q", "-P", "password", "-j", os.path.join(out, "encrypted.zip"),
                    os.path.join(src, "secret.txt")], check=True)

    lines = []
    for archive in readable:
        with zipfile.ZipFile(os.path.join(out, archive)) as z:
            for i, info in enumerate(z.infolist()):
                expected = f"{archive}.{i}.bin"
                with open(os.path.join(out, expected), "wb") as f:
                    f.write(z.open(info).read())
                lines.append(f"{archive}\t{i}\t{info.orig_filename.encode('utf-8').hex()}\t"
                             f"{info.compress_type}\t{expected}\n")
    with open(os.path.join(out, "MANIFEST"), "w") as f:
        f.writelines(lines)

    random_bytes = data[0][1]
    with open(os.path.join(out, "random.bin"), "wb") as f:
        f.write(random_bytes)
    with open(os.path.join(out, "CRC"), "w") as f:
        for n in list(range(0, 40)) + [1000, 4095, 65536, len(random_bytes)]:
            f.write(f"{n}\t{zlib.crc32(random_bytes[:n])}\n")


if __name__ == "__main__":
    main()
