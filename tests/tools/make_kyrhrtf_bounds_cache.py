#!/usr/bin/python3
"""Writes OUT (a .kyrhrtf compiled HRTF cache) whose field is the same for
every direction and both ears (gain 1 in every band, no phase), with no
delay coefficients, so that the delay bounds alone set each ear's delay:

    left ear   [64, 64]     every delay is 64 samples
    right ear  [192, 128]   low above high: the clamp gives the high bound,
                            every delay is 128 samples

Only the first spherical-harmonic term carries the field: Y_0 = 1 / sqrt(4 pi).
The loader compares the first row's bounds only, so the second may be
inverted.

Usage: make_kyrhrtf_bounds_cache.py OUT
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import hrtf_common  # noqa: E402
import kyrhrtf_writer as kw  # noqa: E402


def main():
    coefficients = np.zeros((36, 2, 77), dtype=np.complex128)
    coefficients[0, :, :] = math.sqrt(4 * math.pi)
    arrays = {
        "band_center_frequencies_hz": hrtf_common.hybrid_band_centres(),
        "coefficients": coefficients,
        "delay_coefficients": np.zeros((36, 2)),
        "delay_bounds": np.array([[64.0, 64.0], [192.0, 128.0]]),
    }
    meta = kw.metadata(arrays, "6b" * 32, "d4" * 32, 1.0, delay_source="none",
                       source_display_name="inverted delay bounds test field")
    kw.write_cache(sys.argv[1], arrays, meta)
    return 0


if __name__ == "__main__":
    sys.exit(main())
