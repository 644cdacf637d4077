#!/usr/bin/python3
"""Writes OUT (a .kyrhrtf compiled HRTF cache) holding a plain lateral field:
the same gain in every band, no phase and no delay, with

    left ear  = 1 - 0.8 x        right ear = 1 + 0.8 x

for a source in direction (x, y, z) (x to the right).  Only the two first
spherical-harmonic terms carry it: Y_0 = 1 / sqrt(4 pi) and, with the
Condon-Shortley phase, Y_1 = sqrt(3 / (4 pi)) x.  A source on the left
(x = -1) thus reaches the left ear 9 times (19.1 dB) louder than the right.

Usage: make_kyrhrtf_lateral_cache.py OUT
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import hrtf_common  # noqa: E402
import kyrhrtf_writer as kw  # noqa: E402

SLOPE = 0.8


def main():
    coefficients = np.zeros((36, 2, 77), dtype=np.complex128)
    coefficients[0, :, :] = math.sqrt(4 * math.pi)
    dipole = SLOPE * math.sqrt(4 * math.pi / 3)
    coefficients[1, 0, :] = -dipole
    coefficients[1, 1, :] = dipole
    arrays = {
        "band_center_frequencies_hz": hrtf_common.hybrid_band_centres(),
        "coefficients": coefficients,
        "delay_coefficients": np.zeros((36, 2)),
        "delay_bounds": np.zeros((2, 2)),
    }
    meta = kw.metadata(arrays, "5a" * 32, "c3" * 32, 1.0, delay_source="none",
                       source_display_name="lateral dipole test field")
    kw.write_cache(sys.argv[1], arrays, meta)
    return 0


if __name__ == "__main__":
    sys.exit(main())
