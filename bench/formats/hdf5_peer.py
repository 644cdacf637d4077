"""The h5py side of the HDF5 benchmark: the same work as the reader's
benchmark (open, list the root links, read every root attribute, read
Data.IR), repeated, timed with perf_counter in this process; prints the
mean seconds per iteration."""
import sys
import time

import h5py

path, runs = sys.argv[1], int(sys.argv[2])


def once():
    with h5py.File(path, "r") as f:
        names = list(f["/"].keys())
        values = [f.attrs[n] for n in f.attrs.keys()]
        ir = f["Data.IR"][()]
    return names, values, ir


once()  # warm the page cache and the imports
t0 = time.perf_counter()
for _ in range(runs):
    once()
print("%.9f" % ((time.perf_counter() - t0) / runs))
