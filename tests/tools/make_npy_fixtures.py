#!/usr/bin/python3
"""NPY images written by numpy (np.lib.format.write_array), for the NPY reader tests.

usage: make_npy_fixtures.py OUTDIR

MANIFEST lines: "file<TAB>ok|fail<TAB>descr<TAB>shape<TAB>fortran<TAB>message".
For images the reader accepts: FILE.c.bin holds the elements in row-major
order, FILE.f8.bin the values as npy_to_double gives them (storage order,
complex as real/imaginary pairs) for numeric types, FILE.utf8 the text of a
unicode scalar.
"""
import os
import sys

import numpy as np


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(103)
    accepted = [
        ("f8_vector", np.linspace(-1.0, 1.0, 77)),
        ("f8_scalar", np.array(2.5)),
        ("f8_empty", np.zeros((0,))),
        ("f8_zero_dim", np.zeros((3, 0, 2))),
        ("f4_matrix", rng.standard_normal((64, 10)).astype("<f4")),
        ("i8_values", np.array([2**53 + 1, -1, 0, -(2**62), 2**32 + 5], dtype="<i8")),
        ("i4_values", np.array([70000, -70000, 2**31 - 1, -(2**31)], dtype="<i4")),
        ("i2_table", np.arange(154 * 4, dtype="<i2").reshape(154, 4) - 300),
        ("u1_values", np.array([0, 1, 127, 128, 255], dtype="|u1")),
        ("c16_vector", np.array([1 + 2j, -3.5 - 0.25j], dtype="<c16")),
        ("c16_cube", (rng.standard_normal((36, 2, 77)) + 1j * rng.standard_normal((36, 2, 77))).astype("<c16")),
        ("u5_scalar", np.array("abc", dtype="<U5")),
        ("u_scalar_utf", np.array('{"name": "caf\u00e9 \u20ac \U0001F600"}')),
        ("u3_vector", np.array(["ab", "cde"], dtype="<U3")),
        ("fortran_i2", np.asfortranarray(np.array([[1, 2, 3], [4, 5, 6]], dtype="<i2"))),
        ("fortran_f8_cube", np.asfortranarray(rng.standard_normal((3, 4, 5)))),
        ("fortran_c16", np.asfortranarray(np.arange(6).reshape(2, 3) * (1 - 1j))),
        ("fortran_f4_kernel", np.asfortranarray(rng.standard_normal((3, 2, 13, 16, 2)).astype("<f4"))),
        ("fortran_u4", np.asfortranarray(np.array([["a", "bb"], ["ccc", "d"]], dtype="<U4"))),
    ]
    refused = [
        ("big_endian", np.arange(3, dtype=">f8"), "unsupported .npy dtype >f8"),
        ("big_endian_i4", np.arange(3, dtype=">i4"), "unsupported .npy dtype >i4"),
        ("float16", np.arange(3, dtype="<f2"), "unsupported .npy dtype <f2"),
        ("int8", np.arange(3, dtype="|i1"), "unsupported .npy dtype |i1"),
        ("bool", np.array([True, False]), "unsupported .npy dtype |b1"),
        ("uint16", np.arange(3, dtype="<u2"), "unsupported .npy dtype <u2"),
        ("uint32", np.arange(3, dtype="<u4"), "unsupported .npy dtype <u4"),
        ("complex64", np.arange(3, dtype="<c8"), "unsupported .npy dtype <c8"),
        ("bytes", np.array([b"abc"]), "unsupported .npy dtype |S3"),
        ("big_endian_unicode", np.array("abc", dtype=">U3"), "unsupported .npy dtype >U3"),
        ("datetime", np.array(["2020-01-01"], dtype="datetime64[D]"), "unsupported .npy dtype <M8[D]"),
        # A structured descr is a list: its first quoted text is a field name.
        ("structured", np.zeros(2, dtype=[("a", "<f8"), ("b", "<i2")]), "unsupported .npy dtype a"),
    ]
    lines = []
    for version in [(1, 0), (2, 0), (3, 0)]:
        tag = f"v{version[0]}"
        for name, arr in accepted:
            fname = f"{name}.{tag}.npy"
            with open(os.path.join(out, fname), "wb") as f:
                np.lib.format.write_array(f, arr, version=version, allow_pickle=False)
            fortran = bool(arr.flags.f_contiguous and not arr.flags.c_contiguous)
            descr = np.lib.format.dtype_to_descr(arr.dtype)
            shape = ",".join(str(d) for d in arr.shape)
            lines.append(f"{fname}\tok\t{descr}\t{shape}\t{int(fortran)}\t\n")
            with open(os.path.join(out, fname + ".c.bin"), "wb") as f:
                f.write(np.ascontiguousarray(arr).tobytes())
            if arr.dtype.kind in "fiuc":
                stored = arr.ravel(order="F" if fortran else "C")
                values = stored.astype("<c16").view("<f8") if arr.dtype.kind == "c" else stored.astype("<f8")
                with open(os.path.join(out, fname + ".f8.bin"), "wb") as f:
                    f.write(values.tobytes())
            if arr.dtype.kind == "U" and arr.shape == ():
                with open(os.path.join(out, fname + ".utf8"), "wb") as f:
                    f.write(str(arr[()]).encode("utf-8"))
        for name, arr, message in refused:
            fname = f"{name}.{tag}.npy"
            with open(os.path.join(out, fname), "wb") as f:
                np.lib.format.write_array(f, arr, version=version, allow_pickle=False)
            lines.append(f"{fname}\tfail\t\t\t0\t{message}\n")
    with open(os.path.join(out, "MANIFEST"), "w") as f:
        f.writelines(lines)


if __name__ == "__main__":
    main()
