#!/usr/bin/python3
"""Writes the seed models of the rosella_model fuzzer into
fuzz/corpus/rosella_model/ (run from anywhere): a complete model with mostly
zero lanes, the same with noise in its tables (about 100 KiB), the same
whose name, room and a key hold a terminal's commands and line breaks, its
header alone, and small texts for the JSON layers."""
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import rosella_writer as rw  # noqa: E402


def zero_model():
    z = lambda *shape: np.zeros(shape)  # noqa: E731
    return {
        "a_word_8": 0, "a_word_9": 0, "field_exponent": 0, "a_pair_words": [1, 2, 3], "a_pair_values": [0.5, 0, 0],
        "a_mode_value": 0.0, "a_grid_16": z(16, 64), "a_length_words": [1, 2, 3, 4], "a_word_1049": 1,
        "a_grid_8": z(8, 64), "a_values_16": z(16), "a_grid_4": z(4, 64), "items": [(1, z(40, 4), z(16))],
        "sample_rate": 48000, "b_exponent": 0, "b_matrix_0": z(1296), "b_matrix_1": z(1296), "ear_terms_0": z(36),
        "ear_terms_1": z(36), "field_0": z(77, 36), "field_1": z(77, 36), "hybrid_group_flags": [1, 2] + [0] * 18,
        "hybrid_values": [0.25], "b_values_5": z(5), "b_scalar_0": 0.0, "b_scalar_1": 1.0, "b_word_0": 0,
        "b_word_1": 0, "distance_profiles": [[0.0] * 6 + [1.0] + [0.0] * 5] * 4, "b_values_8": z(8),
        "b_ints": [0, 0, 0],
    }


def main():
    out = os.path.join(HERE, "..", "corpus", "rosella_model")
    os.makedirs(out, exist_ok=True)
    lanes = rw.pack_lanes(zero_model())
    # The same model with noise in its tables: long lanes of every size of
    # number, as a real model has.
    rng = np.random.default_rng(3)
    noisy = {k: rng.uniform(-1, 1, v.shape) if isinstance(v, np.ndarray) else v for k, v in zero_model().items()}
    noise_lanes = rw.pack_lanes(noisy)
    capture = {"name": "seed", "uuid": "0"}
    seeds = {
        "complete": json.dumps(rw.document(lanes, capture=capture, room_model="r"), separators=(",", ":")),
        "complete_noise": json.dumps(rw.document(noise_lanes, capture=capture, room_model="r"), separators=(",", ":")),
        "complete_controls": json.dumps(
            dict(rw.document(lanes, capture={"name": "\x1b[2J\x07\u009b"}, room_model="\r\nFORGED\u2028\x7f"),
                 **{"\x1b]0;title\x07": 1}), separators=(",", ":")),
        "header": json.dumps(rw.document(lanes[:16])),
        "nested": '{"personalized_hrtf": {"phrtf_capture_metadata": 5, "virtualizer_parameters": '
                  '{"rosella_coefficients": [28786 1,,-2 ]}}}',
        "raw": "[28786, 0, 1, 1]",
    }
    for name, text in seeds.items():
        with open(os.path.join(out, name), "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
