#!/usr/bin/python3
"""Writes personalized headphone models (.personalized_headphone): a JSON
text whose `personalized_hrtf.virtualizer_parameters.rosella_coefficients`
holds one Rosella coefficient sequence (signed 32-bit lanes).

    rosella_writer.py OUT.personalized_headphone [--name NAME]

writes the synthetic demonstration model (see demo_model).  As a module,
pack_lanes() lays out a model given by its field values and write_model()
writes the file.  The check value uses the format's seed constant, read
from the library's own source (kRosellaCheckSeed in
hrtf/rosella_sequence.h), so writer and reader cannot disagree.

Only the configuration the renderer accepts is written: tables A and B,
64 QMF channels, 3 allpass pairs, 20 hybrid groups, 36 direction terms.
"""
import argparse
import json
import math
import os
import re
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import hrtf_common as hc  # noqa: E402

SEED_HEADER = os.path.join(HERE, "..", "hrtf", "rosella_sequence.h")
MAGIC = 0x7072


def check_seed():
    with open(SEED_HEADER, encoding="utf-8") as f:
        m = re.search(r"kRosellaCheckSeed\s*=\s*0x([0-9A-Fa-f]{1,4})", f.read())
    if not m:
        raise RuntimeError("kRosellaCheckSeed not found in " + SEED_HEADER)
    return int(m.group(1), 16)


def check_value(lanes, seed=None):
    x = check_seed() if seed is None else seed
    for lane in lanes[2:]:
        x ^= lane & 0xFFFF
    return x


def q15(value):
    """Nearest Q15 lane (any int32: values beyond [-1, 1) are allowed)."""
    lane = int(round(float(value) * 32768.0))
    if not -2**31 <= lane < 2**31:
        raise ValueError(f"{value} does not fit a Q15 lane")
    return lane


def q15_exp(value, exponent):
    return q15(float(value) / 2.0**exponent)


def exponent_for(values):
    """Smallest exponent E with every |value| / 2^E below 1."""
    peak = float(np.max(np.abs(values))) if np.size(values) else 0.0
    return 0 if peak == 0 else int(math.floor(math.log2(peak))) + 1


def layout(n, b1):
    """First lanes of the variable parts of a sequence with n table-A items
    and b1 hybrid values; R + 72 lanes in all."""
    t = 1834 + 171 * n
    r = t + 13774 + b1
    return {"T": t, "R": r, "lanes": r + 72}


def grid_lanes(rows, groups, width):
    """Inverse of the grid unpacking: output row-major values (groups x 64
    used) to the lane order, blocks of four runs of `width`."""
    flat = np.asarray(rows, dtype=float).reshape(-1)[: groups * 64]
    lanes = [0] * (groups * 64)
    for o, v in enumerate(flat):
        r, c = divmod(o, 4)
        k, j = divmod(r, width)
        lanes[k * 4 * width + c * width + j] = q15(v)
    return lanes


def item_lanes(block):
    """Inverse of the item unpacking: a 40 x 4 block to its 154 lanes."""
    block = np.asarray(block, dtype=float).reshape(160)
    return [q15(block[((i % 2) + 2 * (i // 8)) * 4 + ((i // 2) % 4)]) for i in range(154)]


def field_lanes(field, exponent):
    """77 bands x 36 complex terms to 5544 lanes, band-major, term k as the
    real part (2k) and imaginary part (2k + 1)."""
    field = np.asarray(field, dtype=complex).reshape(77, 36)
    out = []
    for band in range(77):
        for k in range(36):
            out += [q15_exp(field[band, k].real, exponent), q15_exp(field[band, k].imag, exponent)]
    return out


def profile_lanes(values):
    """Twelve profile values to 13 lanes; value 6 carries its own exponent."""
    e = exponent_for([values[6]])
    return [q15(v) for v in values[:6]] + [q15_exp(values[6], e), e] + [q15(v) for v in values[7:]]


def pack_lanes(m):
    """Lanes of the model `m` (a dict of field values named as in the
    loaded record; grids given as their used rows of 64, fields as 77 x 36
    complex arrays, items as a list of (word, 40 x 4 block, 16 values))."""
    items = m["items"]
    n = len(items)
    flags = list(m["hybrid_group_flags"])
    b1 = sum(1 for f in flags if (f & 0xFFFF) == 1)
    if len(m["hybrid_values"]) != b1:
        raise ValueError("one hybrid value per flag equal to 1")
    e1 = m["field_exponent"]
    e0 = m["b_exponent"]
    lanes = [MAGIC, 0, 1, 1, 0, 64, 3, n, m["a_word_8"], m["a_word_9"], 20, b1, 36, e1]
    lanes += list(m["a_pair_words"]) + [q15(v) for v in m["a_pair_values"]] + [q15(m["a_mode_value"])]
    lanes += grid_lanes(m["a_grid_16"], 16, 16)
    lanes += list(m["a_length_words"]) + [m["a_word_1049"]]
    lanes += grid_lanes(m["a_grid_8"], 8, 8)
    lanes += [q15(v) for v in m["a_values_16"]]
    lanes += grid_lanes(m["a_grid_4"], 4, 4)
    lanes += [word for word, _, _ in items]
    for _, block, _ in items:
        lanes += item_lanes(block)
    for _, _, values in items:
        lanes += [q15(v) for v in values]
    lanes += [m["sample_rate"] // 2, e0]
    for name in ("b_matrix_0", "b_matrix_1", "ear_terms_0", "ear_terms_1"):
        lanes += [q15_exp(v, e0) for v in np.asarray(m[name], dtype=float).reshape(-1)]
    lanes += field_lanes(m["field_0"], e1) + field_lanes(m["field_1"], e1)
    lanes += flags + [q15(v) for v in m["hybrid_values"]]
    lanes += [q15(v) for v in m["b_values_5"]] + [q15(m["b_scalar_0"]), int(round(m["b_scalar_1"] * 2048.0))]
    lanes += [m["b_word_0"], m["b_word_1"]]
    for profile in m["distance_profiles"]:
        lanes += profile_lanes(profile)
    lanes += [q15(v) for v in m["b_values_8"]] + list(m["b_ints"])
    assert len(lanes) == layout(n, b1)["lanes"], len(lanes)
    lanes[1] = check_value(lanes)
    return [int(v) for v in lanes]


def document(lanes, capture=None, room_model=None, version=None):
    """The model file's JSON object."""
    virtualizer = {"rosella_coefficients": lanes}
    if version is not None:
        virtualizer["rosella_coefficients_version"] = version
    if room_model is not None:
        virtualizer["room_model"] = room_model
    hrtf = {"virtualizer_parameters": virtualizer}
    if capture is not None:
        hrtf["phrtf_capture_metadata"] = capture
    return {"personalized_hrtf": hrtf}


def write_model(path, doc):
    text = doc if isinstance(doc, str) else json.dumps(doc, separators=(",", ":"))
    tmp = path + ".part"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


# --- the synthetic demonstration model ------------------------------------

def direction_basis(a, b, c):
    """The renderer's 36 direction terms of unit vectors (front, left, up)."""
    a, b, c = (np.asarray(v, dtype=float) for v in (a, b, c))
    a2, b2 = a * a, b * b
    return np.stack([
        np.ones_like(a), a, b, c, a2 - 1 / 3, a * b, a * c, b2 - 1 / 3, b * c,
        a * (a2 - 0.6), b * (a2 - 0.2), c * (a2 - 0.2), a * (b2 - 0.2), a * b * c, b * (b2 - 0.6), c * (b2 - 0.2),
        a2 * a2 - 0.2, a2 * a * b, a2 * a * c, a2 * b2 - 1 / 15, a2 * b * c, a * b2 * b, a * b2 * c, b2 * b2 - 0.2,
        b2 * b * c, a * (a2 * a2 - 3 / 7), b * (a2 * a2 - 3 / 35), c * (a2 * a2 - 3 / 35), a * (a2 * b2 - 3 / 35),
        a2 * a * b * c, b * (a2 * b2 - 3 / 35), c * (a2 * b2 - 1 / 35), a * (b2 * b2 - 3 / 35), a * b2 * b * c,
        b * (b2 * b2 - 3 / 7), c * (b2 * b2 - 3 / 35),
    ], axis=-1)


def phase_codes(freqs):
    """Codes and steps that give the first 20 bands the phase
    -2 pi f tau / 48000 per sample of delay tau: a new step (code 1) where
    the frequency step changes, a repeat (code 0) where it does not, a hold
    (code 2) for a repeated frequency."""
    codes, steps, last_step, last_f = [], [], None, 0.0
    for f in freqs[:20]:
        step = -2 * math.pi * (f - last_f) / hc.SAMPLE_RATE
        if f == last_f:
            codes.append(2)
        elif last_step is not None and abs(step - last_step) < 1e-12:
            codes.append(0)
        else:
            codes.append(1)
            steps.append(step)
            last_step = step
        last_f = f
    return codes, steps


def demo_model():
    """A synthetic model that renders sensibly: the direction fields are a
    rigid-sphere head (delays removed, the renderer adds its own) projected
    on the 36 direction terms; a small stable room (orthogonal feedback
    matrix, loop gains below 1); three distance profiles in metres."""
    rng = np.random.default_rng(0x4B59)
    freqs = hc.hybrid_band_centres()
    az, el = hc.fibonacci_directions(1200)
    dirs = hc.unit_vectors(az, el)
    spectra = hc.rigid_sphere_response(dirs, freqs)
    spectra *= np.exp(2j * np.pi * hc.woodworth_delay_s(dirs)[:, :, None] * freqs[None, None, :])
    basis = direction_basis(dirs[:, 1], -dirs[:, 0], dirs[:, 2])
    gram = basis.T @ basis
    lhs = gram + 1e-4 * np.trace(gram) / 36 * np.eye(36)
    fields = [np.linalg.solve(lhs, basis.T @ spectra[:, ear, :]).T for ear in (0, 1)]  # (77, 36)
    e1 = exponent_for(np.concatenate([np.abs(f).reshape(-1) for f in fields]))

    householder = np.eye(4) - 0.5
    groups = np.arange(16)[:, None]
    fdn_gain = 0.72 - 0.3 * groups / 16.0  # per band group, the same for the four lines
    fdn_gains = np.zeros((16, 32))
    for r in range(4):
        fdn_gains[:, 8 * r:8 * r + 4] = fdn_gain  # real parts; imaginary parts 0
    tap_gains = np.full((16, 16), 0.3)
    signs = np.array([1, -1, 1, -1])
    mix = np.zeros((16, 64))
    for r in range(4):
        mix[:, 16 * r + 0:16 * r + 4] = 0.2 * signs[r]            # left, real
        mix[:, 16 * r + 8:16 * r + 12] = 0.2 * signs[(r + 1) % 4]  # right, real
    items = []
    for word in (2, 3, 5):
        # Rows 2g and 2g + 1 hold the real and imaginary gains of band group
        # g; the last group carries band 76 only.
        block = np.zeros((40, 4))
        block[0::2, :] = 0.08
        block[38, 1:] = 0.0
        items.append((word, block, (0.25 * householder).reshape(-1)))
    codes, steps = phase_codes(freqs)

    def profile(scale):
        head = hc.HEAD_RADIUS_M / scale
        return [-2.0, 2.0, -2.0, 2.0, -2.0, 2.0, scale, head, 1.0, 1.0, 1.0, 0.2]

    ear_terms = np.zeros((2, 36))
    ear_terms[0, 2] = -0.3  # extra path round the head for the left ear when the source is on the right
    ear_terms[1, 2] = 0.3
    return {
        "a_word_8": 0, "a_word_9": 0, "field_exponent": e1,
        "a_pair_words": [1, 2, 3], "a_pair_values": [0.5, 0.4, 0.3], "a_mode_value": 0.0,
        "a_grid_16": mix, "a_length_words": [5, 7, 11, 13], "a_word_1049": 4, "a_grid_8": fdn_gains,
        "a_values_16": householder.reshape(-1), "a_grid_4": tap_gains, "items": items,
        "sample_rate": 48000, "b_exponent": 0,
        "b_matrix_0": np.eye(36), "b_matrix_1": np.eye(36), "ear_terms_0": ear_terms[0], "ear_terms_1": ear_terms[1],
        "field_0": fields[0], "field_1": fields[1],
        "hybrid_group_flags": codes, "hybrid_values": steps,
        "b_values_5": [0.0, 1.0, 1.0, 0.0, 0.0], "b_scalar_0": 0.25, "b_scalar_1": 1.0,
        "b_word_0": 1, "b_word_1": 1,
        "distance_profiles": [profile(2.0), profile(1.0), profile(4.0), profile(2.0)],
        "b_values_8": list(np.round(rng.uniform(-0.1, 0.1, 8), 4)), "b_ints": [0, 0, 0],
    }


def main():
    ap = argparse.ArgumentParser(description="Writes the synthetic demonstration personalized headphone model.")
    ap.add_argument("out", help="path of the .personalized_headphone to write")
    ap.add_argument("--name", default="KYR synthetic spherical head")
    args = ap.parse_args()
    lanes = pack_lanes(demo_model())
    capture = {"name": args.name, "capture_type": "synthetic", "label": "demo",
               "phrtf_algorithm_version": "rosella_writer.py 1", "version": "1"}
    out = os.path.abspath(args.out)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    write_model(out, document(lanes, capture=capture, room_model="small room", version="1"))
    print(f"rosella_writer: wrote {out} ({len(lanes)} lanes)", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
