"""Writes the seed corpus of the hdf5 fuzzer (run from the repository top
folder with /usr/bin/python3): a few small files written by h5py with
track_order=True (superblock 0, version 2 object headers) covering compact
and dense links and attributes, null dataspaces, big-endian, string,
compact and contiguous datasets; and one of many links and attributes,
whose fractal heaps grow past their first direct block."""
import os

import h5py
import numpy as np
from h5py import h5d, h5p, h5s, h5t

OUT = "fuzz/corpus/hdf5"


def compact_dataset(group, name, data):
    dcpl = h5p.create(h5p.DATASET_CREATE)
    dcpl.set_attr_creation_order(h5p.CRT_ORDER_TRACKED | h5p.CRT_ORDER_INDEXED)
    dcpl.set_layout(h5d.COMPACT)
    data = np.asarray(data)
    did = h5d.create(group.id, name.encode(), h5t.py_create(data.dtype), h5s.create_simple(data.shape), dcpl=dcpl)
    did.write(h5s.ALL, h5s.ALL, data)


def main():
    os.makedirs(OUT, exist_ok=True)
    with h5py.File(os.path.join(OUT, "compact.h5"), "w", track_order=True) as f:
        f.attrs["title"] = np.bytes_("seed")
        f.attrs["none"] = h5py.Empty("S1")
        f.attrs.create("be", np.array([1, -2], dtype=">i4"))
        f.create_dataset("x", data=np.arange(6, dtype="<f8").reshape(2, 3), track_order=True)
        f.create_dataset("s", data=np.array([b"ab", b"c"], dtype="S2"), track_order=True)
        g = f.create_group("g", track_order=True)
        g.create_dataset("y", data=np.array([258, -3], dtype=">i2"), track_order=True)
        compact_dataset(g, "c", np.array([1.5, 2.5], dtype="<f4"))
    with h5py.File(os.path.join(OUT, "dense_links.h5"), "w", track_order=True) as f:
        for i in range(10):
            f.create_group("m%d" % i, track_order=True)
    with h5py.File(os.path.join(OUT, "dense_attrs.h5"), "w", track_order=True) as f:
        d = f.create_dataset("d", data=np.array([1], dtype="<u8"), track_order=True)
        for i in range(10):
            d.attrs["a%d" % i] = h5py.Empty("S1") if i % 3 == 1 else np.array([i], dtype="<f8")
    with h5py.File(os.path.join(OUT, "many.h5"), "w", track_order=True) as f:
        for i in range(300):
            f.create_group("member_%03d" % i, track_order=True)
        d = f.create_dataset("d", data=np.arange(64, dtype="<f8"), track_order=True)
        for i in range(120):
            d.attrs["attribute_%03d" % i] = np.arange(i % 7 + 1, dtype="<i4")


if __name__ == "__main__":
    main()
