#!/usr/bin/python3
"""Personalized headphone models for the Rosella runtime tests, written by
scripts/rosella_writer.py from variants of its synthetic demonstration
model:

    make_rosella_runtime_fixtures.py OUTDIR

demo            the demonstration model as the writer makes it
mirrored        left and right ears mirror images of each other: the right
                direction field and path terms are the left ones with the
                terms odd in `left` negated, and both ears take the same
                room output mix
alternate_room  the demonstration model in the alternate room mode (0.5)
allpass_zero    an allpass stage of 0 slots (the file loads; the runtime
                must refuse it)
near_at_centre  a near distance profile whose minimum distance is 0 (the
                runtime refuses it in the near mode only)
room_overflow   a room whose four one-slot lines loop with complex gains of
                magnitude 1.41 through an orthogonal matrix: every table is
                finite, and the room grows without end
loud_fields     the demonstration model with both direction fields 2^126
                times as large: every value is a finite float and the model
                opens, and its output at full scale overflows single
                precision a few tens of dB up

and basis.txt: the writer's own 36 direction terms of a few unit vectors,
one vector per line (front, left, up, then the 36 terms).
"""
import copy
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import rosella_writer as rw  # noqa: E402


def left_parity():
    """+1 for direction terms even in `left` (b), -1 for odd ones: the
    basis of (a, -b, c) is the basis of (a, b, c) times these signs."""
    rng = np.random.default_rng(7)
    a, b, c = rng.normal(size=3)
    ratio = rw.direction_basis(a, -b, c) / rw.direction_basis(a, b, c)
    return np.round(ratio)


def mirrored(model):
    m = copy.deepcopy(model)
    sign = left_parity()
    left = np.asarray(m["field_0"], dtype=complex).reshape(77, 36)
    m["field_1"] = left * sign[None, :]
    m["ear_terms_1"] = np.asarray(m["ear_terms_0"], dtype=float) * sign
    mix = np.array(m["a_grid_16"], dtype=float).reshape(16, 64)
    for r in range(4):
        mix[:, 16 * r + 8:16 * r + 16] = mix[:, 16 * r:16 * r + 8]
    m["a_grid_16"] = mix
    return m


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    demo = rw.demo_model()
    variants = {"demo": demo, "mirrored": mirrored(demo)}
    alt = copy.deepcopy(demo)
    alt["a_mode_value"] = 0.5
    variants["alternate_room"] = alt
    zero = copy.deepcopy(demo)
    zero["a_pair_words"] = [1, 0, 3]
    variants["allpass_zero"] = zero
    near = copy.deepcopy(demo)
    near["distance_profiles"][1][11] = 0.0
    variants["near_at_centre"] = near
    grow = copy.deepcopy(demo)
    grow["a_grid_8"] = np.full((16, 32), 0.999)  # real and imaginary parts of every line's gain
    grow["a_length_words"] = [1, 1, 1, 1]
    grow["a_word_1049"] = 1
    grow["items"] = [(word, block, values) for word, (_, block, values) in zip((0, 1, 1), demo["items"])]
    variants["room_overflow"] = grow
    loud = copy.deepcopy(demo)
    for name in ("field_0", "field_1"):
        loud[name] = np.asarray(demo[name]) * 2.0**126
    loud["field_exponent"] = demo["field_exponent"] + 126
    variants["loud_fields"] = loud
    with open(os.path.join(out, "basis.txt"), "w", encoding="utf-8") as f:
        for v in ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, -1.0), (0.48, 0.6, 0.64), (-0.36, -0.48, 0.8)):
            terms = rw.direction_basis(*v)
            f.write(" ".join(repr(float(x)) for x in list(v) + list(terms)) + "\n")
    for name, model in variants.items():
        rw.write_model(os.path.join(out, name + ".personalized_headphone"), rw.document(rw.pack_lanes(model)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
