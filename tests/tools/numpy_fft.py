#!/usr/bin/python3
"""numpy's FFT of a run of complex vectors, as an outside reference.

usage: numpy_fft.py IN OUT forward|inverse N1 [N2 ...]

IN holds the vectors one after another as little-endian complex128 values
(lengths N1, N2, ...); OUT receives their transforms in the same layout.
The inverse is numpy's ifft (divided by the length).
"""
import sys

import numpy as np


def main():
    src, dst, direction = sys.argv[1], sys.argv[2], sys.argv[3]
    sizes = [int(s) for s in sys.argv[4:]]
    data = np.fromfile(src, dtype="<c16")
    if data.size != sum(sizes):
        sys.exit("input holds %d values, expected %d" % (data.size, sum(sizes)))
    transform = np.fft.fft if direction == "forward" else np.fft.ifft
    out = []
    at = 0
    for n in sizes:
        out.append(transform(data[at:at + n]))
        at += n
    np.concatenate(out).astype("<c16").tofile(dst)


if __name__ == "__main__":
    main()
