#!/usr/bin/python3
"""Runs a signal through the numpy reference model of one filterbank kind
(filterbank_reference.py) and writes every stage's output, for the tests
that compare the library's filterbanks with it.

TABLES holds the tables as raw little-endian files written by the test:
  public:   qmf_analysis_coefficients.f4, hybrid_analysis_low_kernel.f4,
            hybrid_synthesis_indices.i2, hybrid_synthesis_values.f4,
            qmf_synthesis_basis.f8, qmf_synthesis_taps.f8
  captured: prototype.f8 (640), rotation.f8 (64 complex as re, im),
            hybrid.f8 (2 x 11 complex as re, im)
INPUT holds S * C * 64 float64 samples, [S][C][64].  Written into OUT:
qmf.c16 (analyze_qmf), hybrid.c16 (analyze_hybrid of qmf), folded.c16
(synthesize_hybrid of hybrid) and output.f8 (synthesize_qmf of folded), all
[S][C][K] in complex128 or float64.  CHUNKS (optional, comma-separated slot
counts) feeds the slots in calls of those sizes instead of one call.

Usage: filterbank_reference_run.py public|captured TABLES CHANNELS INPUT OUT [CHUNKS]
"""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import filterbank_reference as ref  # noqa: E402


def raw(folder, name, dtype):
    return np.fromfile(os.path.join(folder, name), dtype=np.dtype(dtype).newbyteorder("<"))


def pairs(values):
    return values[0::2] + 1j * values[1::2]


def main():
    kind, tables, channels, input_path, out = sys.argv[1:6]
    channels = int(channels)
    x = raw(".", input_path, "f8").reshape(-1, channels, 64)
    slots = x.shape[0]
    chunks = [int(c) for c in sys.argv[6].split(",")] if len(sys.argv) > 6 else [slots]
    assert sum(chunks) == slots

    if kind == "public":
        k = ref.Kernels(raw(tables, "qmf_analysis_coefficients.f4", "f4"),
                        raw(tables, "hybrid_analysis_low_kernel.f4", "f4"),
                        raw(tables, "hybrid_synthesis_indices.i2", "i2"),
                        raw(tables, "hybrid_synthesis_values.f4", "f4"),
                        raw(tables, "qmf_synthesis_basis.f8", "f8"),
                        raw(tables, "qmf_synthesis_taps.f8", "f8"))
        bank = ref.PublicFilterbank(k, channels)
    else:
        t = ref.RosellaTables(raw(tables, "prototype.f8", "f8"),
                              pairs(raw(tables, "rotation.f8", "f8")),
                              pairs(raw(tables, "hybrid.f8", "f8")))
        bank = ref.RosellaFilterbank(t, channels)

    stages = {"qmf": [], "hybrid": [], "folded": [], "output": []}
    start = 0
    for n in chunks:
        q = bank.analyze_qmf(x[start:start + n])
        h = bank.analyze_hybrid(q)
        f = bank.synthesize_hybrid(h)
        y = bank.synthesize_qmf(f)
        for name, value in zip(stages, (q, h, f, y)):
            stages[name].append(value)
        start += n
    os.makedirs(out, exist_ok=True)
    for name, parts in stages.items():
        ext = "f8" if name == "output" else "c16"
        np.concatenate(parts).astype("<" + ext).tofile(os.path.join(out, name + "." + ext))


if __name__ == "__main__":
    main()
