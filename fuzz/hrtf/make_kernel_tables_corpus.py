#!/usr/bin/python3
"""Seeds of the kernel_tables fuzzer, written into fuzz/corpus/kernel_tables/.

Small archives of the six kernel-table members: a valid set with zero
filters and the built-in synthesis map (deflated, so the large zero tables
take a few hundred bytes), the same stored with the big members cut down to
a wrong shape, one with an out-of-range synthesis entry, and a valid set of
noise filters stored at its full size (about 300 KiB).  Fixed member
dates keep the files identical from run to run.

Usage: /usr/bin/python3 fuzz/hrtf/make_kernel_tables_corpus.py
"""

import io
import os
import zipfile

import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus", "kernel_tables")
LOW = {0: (0, 1, 2, 3, 4, 6, 7, 9), 1: (5, 8, 10, 12), 2: (11, 13, 14, 15)}


def qmf_band(h):
    for q, bands in LOW.items():
        if h in bands:
            return q
    return h - 13


def tables():
    idx = np.array([(h, p, qmf_band(h), p) for h in range(77) for p in (0, 1)], np.int16)
    values = np.ones(154, np.float32)
    values[[3, 7]] = -1
    return {
        "qmf_analysis_coefficients": np.zeros((64, 10), np.float32),
        "hybrid_analysis_low_kernel": np.zeros((3, 2, 13, 16, 2), np.float32),
        "hybrid_synthesis_indices": idx,
        "hybrid_synthesis_values": values,
        "qmf_synthesis_basis": np.zeros((64, 4, 128)),
        "qmf_synthesis_taps": np.zeros((64, 10, 4)),
    }


def write(name, members, compression):
    with zipfile.ZipFile(os.path.join(OUT, name), "w") as z:
        for member, array in members.items():
            buf = io.BytesIO()
            np.save(buf, array, allow_pickle=False)
            info = zipfile.ZipInfo(member + ".npy", date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = compression
            z.writestr(info, buf.getvalue())


def main():
    os.makedirs(OUT, exist_ok=True)
    t = tables()
    write("valid_deflated.npz", t, zipfile.ZIP_DEFLATED)
    small = dict(t, qmf_synthesis_basis=np.zeros((4, 4)), qmf_synthesis_taps=np.zeros(3))
    write("wrong_shapes_stored.npz", small, zipfile.ZIP_STORED)
    bad = dict(t)
    bad["hybrid_synthesis_indices"] = t["hybrid_synthesis_indices"].copy()
    bad["hybrid_synthesis_indices"][5, 2] = 64
    write("entry_out_of_range.npz", bad, zipfile.ZIP_DEFLATED)
    # A valid set stored at its real size, with filters that are not zero.
    rng = np.random.default_rng(7)
    full = dict(t)
    for name in ("qmf_analysis_coefficients", "hybrid_analysis_low_kernel", "qmf_synthesis_basis", "qmf_synthesis_taps"):
        full[name] = rng.uniform(-1, 1, t[name].shape).astype(t[name].dtype)
    write("valid_stored.npz", full, zipfile.ZIP_STORED)


if __name__ == "__main__":
    main()
