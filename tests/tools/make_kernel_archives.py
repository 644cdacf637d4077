#!/usr/bin/python3
"""Kernel-table archives written by numpy, for the load_kernels tests.

Reads the six built-in tables from raw little-endian files in TABLES (written
by the test: qmf_analysis_coefficients.f4, hybrid_analysis_low_kernel.f4,
hybrid_synthesis_indices.i2, hybrid_synthesis_values.f4,
qmf_synthesis_basis.f8, qmf_synthesis_taps.f8) and writes into OUT one .npz
per case below: copies of the built-in set (row-major, column-major,
deflated, with extra members) and sets with one member missing, of another
dtype or shape, with a patched descr, with broken bytes, or with values the
loader must refuse; and taps_1e7, which loads but holds a value beyond the
renderer's range.

Usage: /usr/bin/python3 tests/tools/make_kernel_archives.py TABLES OUT
"""

import io
import os
import sys
import zipfile

import numpy as np

MEMBERS = [
    ("qmf_analysis_coefficients", "f4", np.float32, (64, 10)),
    ("hybrid_analysis_low_kernel", "f4", np.float32, (3, 2, 13, 16, 2)),
    ("hybrid_synthesis_indices", "i2", np.int16, (154, 4)),
    ("hybrid_synthesis_values", "f4", np.float32, (154,)),
    ("qmf_synthesis_basis", "f8", np.float64, (64, 4, 128)),
    ("qmf_synthesis_taps", "f8", np.float64, (64, 10, 4)),
]


def load_tables(folder):
    tables = {}
    for name, ext, dtype, shape in MEMBERS:
        data = np.fromfile(os.path.join(folder, name + "." + ext), dtype=np.dtype(dtype).newbyteorder("<"))
        tables[name] = data.reshape(shape)
    return tables


def npy_bytes(array):
    buf = io.BytesIO()
    np.save(buf, array, allow_pickle=False)
    return buf.getvalue()


def patch_descr(image, old, new):
    """Replaces the descr text in an NPY header (same length)."""
    assert len(old) == len(new)
    key = ("'descr': '%s'" % old).encode()
    assert key in image
    return image.replace(key, ("'descr': '%s'" % new).encode(), 1)


def write(path, members, compression=zipfile.ZIP_STORED):
    """members: list of (member name, bytes or numpy array)."""
    with zipfile.ZipFile(path, "w", compression) as z:
        for name, value in members:
            z.writestr(name, value if isinstance(value, bytes) else npy_bytes(value))


def members_of(tables, **replace):
    """The six members in table order; replace maps a table name to an array,
    bytes, or None (member left out)."""
    out = []
    for name, _, _, _ in MEMBERS:
        value = replace.get(name, tables[name])
        if value is not None:
            out.append((name + ".npy", value))
    return out


def main():
    tables_dir, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    t = load_tables(tables_dir)
    p = lambda name: os.path.join(out, name + ".npz")

    # Equal to the built-in set.
    np.savez(p("builtin"), **t)
    np.savez(p("builtin_fortran"), **{k: np.asfortranarray(v) for k, v in t.items()})
    np.savez_compressed(p("builtin_deflated"), **t)
    write(p("extra_members"),
          [("readme.npy", np.arange(3))] + members_of(t) + [("notes.txt", b"not an array")])

    # Refused members.
    write(p("missing_taps"), members_of(t, qmf_synthesis_taps=None))
    write(p("analysis_f8"), members_of(t, qmf_analysis_coefficients=t["qmf_analysis_coefficients"].astype(np.float64)))
    write(p("analysis_flat"), members_of(t, qmf_analysis_coefficients=t["qmf_analysis_coefficients"].reshape(640)))
    write(p("analysis_big_endian"),
          members_of(t, qmf_analysis_coefficients=t["qmf_analysis_coefficients"].astype(">f4")))
    write(p("indices_native"),
          members_of(t, hybrid_synthesis_indices=patch_descr(npy_bytes(t["hybrid_synthesis_indices"]), "<i2", "=i2")))
    write(p("indices_i4"), members_of(t, hybrid_synthesis_indices=t["hybrid_synthesis_indices"].astype(np.int32)))
    write(p("basis_pipe"),
          members_of(t, qmf_synthesis_basis=patch_descr(npy_bytes(t["qmf_synthesis_basis"]), "<f8", "|f8")))
    write(p("values_not_npy"), members_of(t, hybrid_synthesis_values=b"hello, not an array"))
    truncated = npy_bytes(t["hybrid_analysis_low_kernel"])
    write(p("low_kernel_truncated"), members_of(t, hybrid_analysis_low_kernel=truncated[:-4]))

    # Synthesis entries out of range: (case, row, column, value).
    for case, row, column, value in [("hybrid_band_77", 20, 0, 77), ("hybrid_band_negative", 0, 0, -1),
                                     ("hybrid_part_2", 153, 1, 2), ("qmf_band_64", 7, 2, 64),
                                     ("qmf_band_negative", 40, 2, -3), ("qmf_part_minus_1", 99, 3, -1)]:
        idx = t["hybrid_synthesis_indices"].copy()
        idx[row, column] = value
        write(p("indices_" + case), members_of(t, hybrid_synthesis_indices=idx))

    # Non-finite values.
    for case, name, index, value in [("values_nan", "hybrid_synthesis_values", 5, np.nan),
                                     ("analysis_inf", "qmf_analysis_coefficients", 639, np.inf),
                                     ("low_kernel_minus_inf", "hybrid_analysis_low_kernel", 0, -np.inf),
                                     ("basis_nan", "qmf_synthesis_basis", 1000, np.nan),
                                     ("taps_inf", "qmf_synthesis_taps", 2559, np.inf)]:
        a = t[name].copy()
        a.reshape(-1)[index] = value
        write(p(case), members_of(t, **{name: a}))

    # Finite, so loaded, but beyond the magnitude the renderer takes (1e6).
    taps = t["qmf_synthesis_taps"].copy()
    taps.reshape(-1)[17] = 1e7
    write(p("taps_1e7"), members_of(t, qmf_synthesis_taps=taps))

    # Not a ZIP archive at all.
    with open(os.path.join(out, "not_zip.npz"), "wb") as f:
        f.write(b"plain text, no archive here\n")


if __name__ == "__main__":
    main()
