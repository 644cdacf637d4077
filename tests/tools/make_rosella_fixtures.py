#!/usr/bin/python3
"""Writes personalized headphone model fixtures into OUT_DIR:

  demo.personalized_headphone     the synthetic demonstration model
  layout.personalized_headphone   every field a distinct value
  layout.expected.json            that model's record as the loader must
                                  leave it, computed from the field values
                                  (single-precision products as numpy does
                                  them) and hashlib's digest of the lanes
  <case>.personalized_headphone   variants for the loader's checks (below)

Usage: make_rosella_fixtures.py OUT_DIR
"""
import hashlib
import json
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import rosella_writer as rw  # noqa: E402

E1 = -3  # field exponent of the layout model
E0 = 2   # table-B exponent


def f32(lane, exponent=0):
    """The loader's value of a lane: float(lane) * 2^-15 (* 2^E), each
    product in single precision."""
    v = np.float32(lane) * np.float32(2.0**-15)
    if exponent:
        v = np.float32(v * np.float32(2.0**exponent))
    return float(v)


class Lanes:
    """Distinct lane values drawn in order, each also giving its exact
    field value."""

    def __init__(self):
        self.rng = np.random.default_rng(21)

    def take(self, count, exponent=0):
        lanes = self.rng.integers(-32768, 32768, size=count)
        return lanes, [int(x) / 32768.0 * 2.0**exponent for x in lanes], [f32(int(x), exponent) for x in lanes]


def layout_model():
    """A model with n = 2 items and flags 1, 2, 0, 1, ... (b1 = 7), every
    value distinct; returns (model dict, expected record)."""
    src = Lanes()
    m, exp = {}, {}

    def plain(name, count, exponent=0):
        _, values, expected = src.take(count, exponent)
        m[name], exp[name] = values, expected

    def grid(name, groups, rows):
        _, values, expected = src.take(groups * 64)
        m[name] = np.array(values).reshape(groups, 64)
        exp[name] = expected + [0.0] * ((rows - groups) * 64)

    m.update({"a_word_8": 0x1234, "a_word_9": 0xFEDC, "field_exponent": E1, "a_pair_words": [7, 65535, 0],
              "a_length_words": [11, 13, 17, 19], "a_word_1049": 23, "sample_rate": 48000, "b_exponent": E0,
              "b_word_0": -5, "b_word_1": 40000, "b_ints": [-1, 2147483647, -2147483648]})
    plain("a_pair_values", 3)
    _, [m["a_mode_value"]], [exp["a_mode_value"]] = src.take(1)
    grid("a_grid_16", 16, 20)
    grid("a_grid_8", 8, 10)
    plain("a_values_16", 16)
    grid("a_grid_4", 4, 5)
    items, grids, values = [], [], []
    for word in (3, 60000):
        _, v, e = src.take(154)
        block, block_exp = np.zeros(160), [0.0] * 160
        for i in range(154):
            pos = ((i % 2) + 2 * (i // 8)) * 4 + ((i // 2) % 4)
            block[pos], block_exp[pos] = v[i], e[i]
        _, iv, ie = src.take(16)
        items.append((word, block.reshape(40, 4), iv))
        grids += block_exp
        values += ie
    m["items"] = items
    exp.update({"a_item_words": [3, 60000], "a_item_grids": grids, "a_item_values": values})
    for name, count in (("b_matrix_0", 1296), ("b_matrix_1", 1296), ("ear_terms_0", 36), ("ear_terms_1", 36)):
        plain(name, count, E0)
    for name in ("field_0", "field_1"):
        _, v, e = src.take(77 * 72, E1)
        v = np.array(v).reshape(77, 36, 2)
        m[name] = v[:, :, 0] + 1j * v[:, :, 1]
        packed = [0.0] * 5760
        for band in range(77):
            for t in range(72):
                packed[288 * (band // 4) + 4 * t + band % 4] = e[band * 72 + t]
        exp[name] = packed
    flags = [1, 2, 0, 1, 1, 3, 1, 65535, 1, 0, 0, 1, 2, 2, 1, 0, 0, 0, 0, 0]
    m["hybrid_group_flags"] = flags
    exp["hybrid_group_flags"] = flags
    plain("hybrid_values", 7)
    plain("b_values_5", 5)
    _, [m["b_scalar_0"]], [exp["b_scalar_0"]] = src.take(1)
    m["b_scalar_1"], exp["b_scalar_1"] = -1234 / 2048.0, float(np.float32(-1234) * np.float32(2.0**-11))
    profiles, profiles_exp = [], []
    for p in range(4):
        _, v, e = src.take(12)
        # Value 6 carries its own exponent: choose the lane and exponent.
        lane6, e6 = 20000 + p, p - 2
        v[6], e[6] = lane6 / 32768.0 * 2.0**e6, f32(lane6, e6)
        profiles.append(v)
        profiles_exp += e
    m["distance_profiles"] = profiles
    exp["distance_profiles"] = profiles_exp
    plain("b_values_8", 8)
    exp.update({"qmf_channels": 64, "a_pair_count": 3, "a_item_count": 2, "a_word_8": 0x1234, "a_word_9": 0xFEDC,
                "field_exponent": E1, "field_exponent_word": E1 & 0xFFFF, "a_pair_words": [7, 65535, 0],
                "a_length_words": [11, 13, 17, 19], "a_word_1049": 23, "sample_rate": 48000, "b_exponent": E0,
                "b_word_0": -5, "b_word_1": 40000, "b_ints": [-1, 2147483647, -2147483648]})
    return m, exp


def lanes_sha256(lanes):
    return hashlib.sha256(b"".join(struct.pack("<i", v) for v in lanes)).hexdigest()


def fixed(lanes):
    lanes = list(lanes)
    lanes[1] = rw.check_value(lanes)
    return lanes


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)

    def write(name, doc):
        rw.write_model(os.path.join(out, name + ".personalized_headphone"), doc)

    demo = rw.pack_lanes(rw.demo_model())
    capture = {"name": "KYR synthetic spherical head", "capture_type": "synthetic"}
    write("demo", rw.document(demo, capture=capture, room_model="small room", version="1"))

    model, expected = layout_model()
    lanes = rw.pack_lanes(model)
    capture = {"capture_submission_date": "2024-01-02", "capture_type": "ear scan", "label": "L", "name": "Ana",
               "phrtf_algorithm_version": "7.1", "phrtf_creation_date": "2024-01-03", "uuid": "u-1", "version": "v2"}
    write("layout", rw.document(lanes, capture=capture, room_model="studio", version="rp-3"))
    expected["coefficients_sha256"] = lanes_sha256(lanes)
    expected["lanes"] = len(lanes)
    with open(os.path.join(out, "layout.expected.json"), "w") as f:
        json.dump(expected, f)

    # Same lanes, other metadata, pretty-printed with blanks around the array.
    text = json.dumps(rw.document(lanes, capture=5, room_model=3), indent=2)
    write("layout_other_meta", text)
    write("layout_capture_string", rw.document(lanes, capture="plain"))

    # Length and check: one lane appended; a low bit and a high bit flipped.
    write("extra_lane", rw.document(lanes + [0]))
    flip = list(lanes)
    flip[500] ^= 0x0004
    write("flip_low", rw.document(flip))
    flip = list(lanes)
    flip[500] ^= 0x100000
    write("flip_high", rw.document(flip))

    # Header counts other than the accepted configuration, each with a
    # length that fits the header and a correct check.
    t = lanes[:]
    t[5] = 32
    write("qmf32", rw.document(fixed(t[:len(t) - 28 * 32])))
    t = lanes[:]
    t[6] = 4
    write("pairs4", rw.document(fixed(t + [0, 0])))
    t = lanes[:]
    t[10] = 21
    write("groups21", rw.document(fixed(t + [0])))
    t = lanes[:]
    t[12] = 35
    write("terms35", rw.document(fixed(t[:len(t) - 380])))
    t = lanes[:]
    t[11] += 1
    write("hybrid_count", rw.document(fixed(t + [0])))

    # The accepted layout with other values.
    rate = dict(model, sample_rate=44100)
    write("rate44100", rw.document(rw.pack_lanes(rate)))
    e = rw.layout(2, 7)
    t = lanes[:]
    t[13] = 200  # field exponent: 2^200 overflows single precision
    write("field_inf", rw.document(fixed(t)))
    t = lanes[:]
    t[e["T"] + 1] = -300  # table-B exponent: values underflow to 0
    write("b_zero", rw.document(fixed(t)))
    t = lanes[:]
    t[e["R"] + 9 + 13 * 2 + 7] = 1000  # profile 2, exponent of value 6
    write("profile_inf", rw.document(fixed(t)))
    empty = dict(model, items=[], hybrid_group_flags=[0, 2] * 10, hybrid_values=[])
    write("n0_b0", rw.document(rw.pack_lanes(empty)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
