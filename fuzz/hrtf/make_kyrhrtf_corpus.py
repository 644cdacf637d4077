#!/usr/bin/python3
"""Writes the seed archives of the kyrhrtf fuzzer into fuzz/corpus/kyrhrtf/
(run from anywhere): a valid cache of zero coefficients (deflated, so it
stays small), the same with four members, one whose metadata member is
not an NPY image, one whose magic holds a terminal's commands and line
breaks, and a stored cache of noise coefficients (about 90 KiB)."""
import io
import os
import sys
import zipfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import kyrhrtf_writer as kw  # noqa: E402


def main():
    out = os.path.join(HERE, "..", "corpus", "kyrhrtf")
    os.makedirs(out, exist_ok=True)
    arrays = {
        "band_center_frequencies_hz": np.arange(77) * 375.0 + 187.5,
        "coefficients": np.zeros((36, 2, 77), dtype=complex),
        "delay_coefficients": np.zeros((36, 2)),
        "delay_bounds": np.array([[0.0, 32.0], [0.0, 32.0]]),
    }
    arrays["coefficients"][0, :, :] = 3.5449077  # sqrt(4 pi): a flat response
    meta = kw.metadata(arrays, "ab" * 32, "cd" * 32, 1.4, fit_report={"rms": 0}, filterbank="x")
    kw.write_cache(os.path.join(out, "valid"), arrays, meta, compressed=True)
    # The same with noise coefficients, stored: members of their full size.
    noisy = dict(arrays)
    rng = np.random.default_rng(5)
    noisy["coefficients"] = rng.uniform(-1, 1, (36, 2, 77)) + 1j * rng.uniform(-1, 1, (36, 2, 77))
    kw.write_cache(os.path.join(out, "valid_noise"), noisy, kw.metadata(noisy, "ab" * 32, "cd" * 32, 1.4,
                                                                         fit_report={"rms": 0}, filterbank="x"),
                   compressed=False)
    controls = dict(meta, magic="\x1b[2J\x07\r\nFORGED\u009b\u2028\x7f")
    kw.write_cache(os.path.join(out, "controls_magic"), arrays, controls, compressed=True)
    members = kw.members(arrays, meta)

    def archive(name, items):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED) as z:
            for member, data in items:
                z.writestr(member, data)
        with open(os.path.join(out, name), "wb") as f:
            f.write(buf.getvalue())

    def npy(array):
        buf = io.BytesIO()
        np.lib.format.write_array(buf, array)
        return buf.getvalue()

    named = [(k + ".npy", npy(v)) for k, v in members.items()]
    archive("four_members", named[:4])
    archive("bad_metadata", [("metadata_json.npy", b"\x93NUMPY\x01\x00{}")] + named[1:])


if __name__ == "__main__":
    main()
