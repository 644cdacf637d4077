#!/usr/bin/python3
"""What numpy makes of NPY archives and headers, for the NPY writer tests.

usage: npz_reference.py load ARCHIVE
         one line per member as numpy loads it:
         "name<TAB>descr<TAB>shape<TAB>fortran<TAB>sha256 of the element bytes"
       npz_reference.py header DESCR:SHAPE...
         numpy's NPY 1.0 header (magic to newline) as hex for each array,
         SHAPE comma-separated dimensions (empty for a scalar):
         "DESCR:SHAPE<TAB>hex"
"""
import hashlib
import io
import sys
import zipfile

import numpy as np


def load(path):
    with zipfile.ZipFile(path) as z:
        names = [i.filename for i in z.infolist()]
    with np.load(path, allow_pickle=False) as npz:
        for name in names:
            key = name[:-4] if name.endswith(".npy") else name
            arr = npz[key]
            descr = np.lib.format.dtype_to_descr(arr.dtype)
            shape = ",".join(str(d) for d in arr.shape)
            fortran = int(arr.flags.f_contiguous and not arr.flags.c_contiguous and arr.ndim > 1)
            digest = hashlib.sha256(np.ascontiguousarray(arr).tobytes()).hexdigest()
            print(f"{key}\t{descr}\t{shape}\t{fortran}\t{digest}")


def header(specs):
    for spec in specs:
        descr, shape_text = spec.split(":")
        shape = tuple(int(d) for d in shape_text.split(",") if d)
        buf = io.BytesIO()
        np.lib.format.write_array(buf, np.zeros(shape, dtype=np.dtype(descr)), version=(1, 0))
        data = buf.getvalue()
        length = data[8] | (data[9] << 8)
        print(f"{spec}\t{data[:10 + length].hex()}")


if __name__ == "__main__":
    if sys.argv[1] == "load":
        load(sys.argv[2])
    else:
        header(sys.argv[2:])
