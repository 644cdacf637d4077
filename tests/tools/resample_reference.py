#!/usr/bin/python3
"""Reference for the stream library's interleaved resampler, written with
numpy from the formula alone: for output frame i at input position
i * in_rate / out_rate, 64 taps at offsets -31..32 around the integer part,
weights I0(8.6 sqrt(1 - (u/32)^2)) / I0(8.6) * cutoff * sinc(cutoff * u)
(u the distance from the position), taps outside the input read as silence
and the sum of all 64 weights normalises.

usage: resample_reference.py IN.f32 CHANNELS IN_RATE OUT_RATE OUT.f32
"""

import sys

import numpy as np


def main():
    src, channels, in_rate, out_rate, dst = sys.argv[1:6]
    channels, in_rate, out_rate = int(channels), int(in_rate), int(out_rate)
    x = np.fromfile(src, dtype="<f4").astype(np.float64).reshape(-1, channels)
    frames = x.shape[0]
    n = int(np.floor(frames * out_rate / in_rate + 0.5))
    cutoff = out_rate / in_rate if out_rate < in_rate else 1.0
    pos = np.arange(n, dtype=np.float64) * (in_rate / out_rate)
    base = np.floor(pos)
    frac = pos - base
    d = np.arange(64) - 31
    u = d[None, :] - frac[:, None]
    window = np.i0(8.6 * np.sqrt(np.maximum(0.0, 1.0 - (u / 32.0) ** 2))) / np.i0(8.6)
    w = window * cutoff * np.sinc(cutoff * u)
    total = w.sum(axis=1)
    m = base[:, None].astype(np.int64) + d[None, :]
    inside = (m >= 0) & (m < frames)
    padded = np.vstack([x, np.zeros((1, channels))])
    taps = padded[np.where(inside, m, frames)]  # [n, 64, channels]
    y = np.einsum("ntc,nt->nc", taps, w) / total[:, None]
    y.astype("<f4").tofile(dst)


if __name__ == "__main__":
    main()
