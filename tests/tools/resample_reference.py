#!/usr/bin/python3
"""Reference for the stream library's interleaved resampler: a model of
the formula that does every step of it in the same float64 arithmetic, in
the same order, so that its float32 results are the library's to the bit.
For output frame i at input position pos = i * (in_rate / out_rate), with
base its integer part and frac the rest, the 64 taps t = 0..63 sit at input
offsets d = t - 31 and distances u = d - frac; tap t weighs
    I0(8.6 * sqrt(max(0, 1 - (u * 0.03125)^2))) / I0(8.6) * s,
    s = cutoff * sin(pi * cutoff * u) / (pi * cutoff * u)   (cutoff when
        |cutoff * u| < 1e-12),
I0 by its power series (stopped after the first term below 1e-12 of the
sum, at most 31 terms), cutoff = out_rate / in_rate when downsampling, else
1.  Each channel's value is the fused multiply-add sum, tap by tap, of the
taps that fall inside the input, divided by the sum A of all 64 weights
(0 when |A| < 1e-12), rounded to float32.  Python has no fused
multiply-add before 3.13; fma() below rounds the exact a * b + c once.

usage: resample_reference.py IN.f32 CHANNELS IN_RATE OUT_RATE OUT.f32
"""

import math
import sys
from array import array


def i0(y):
    half = y / 2.0
    total = 1.0
    term = 1.0
    for k in range(1, 32):
        r = half / k
        term = term * (r * r)
        total = total + term
        if term < 1e-12 * total:
            break
    return total


def exact(x):
    """x as an integer n and an exponent e with x = n * 2**e."""
    m, e = math.frexp(x)
    return int(m * (1 << 53)), e - 53


def fma(a, b, c):
    if a == 0.0 or b == 0.0:
        return c + 0.0
    na, ea = exact(a)
    nb, eb = exact(b)
    n, e = na * nb, ea + eb
    if c != 0.0:
        nc, ec = exact(c)
        low = min(e, ec)
        n, e = (n << (e - low)) + (nc << (ec - low)), low
    # int to float rounds to nearest (ties to even) once; the power of two
    # is exact in the range these values take.
    return math.ldexp(float(n), e)


def main():
    src, channels, in_rate, out_rate, dst = sys.argv[1:6]
    channels, in_rate, out_rate = int(channels), int(in_rate), int(out_rate)
    x = array("f")
    with open(src, "rb") as f:
        x.frombytes(f.read())
    frames = len(x) // channels
    n = math.floor(frames * out_rate / in_rate + 0.5)
    step = in_rate / out_rate
    cutoff = out_rate / in_rate if out_rate < in_rate else 1.0
    i0_beta = i0(8.6)
    out = array("f", bytes(4 * n * channels))
    for i in range(n):
        pos = i * step
        base = math.trunc(pos)
        frac = pos - base
        w = []
        total = 0.0
        for t in range(64):
            u = (t - 31) - frac
            if abs(cutoff * u) < 1e-12:
                s = cutoff
            else:
                s = cutoff * math.sin(math.pi * cutoff * u) / (math.pi * cutoff * u)
            q = u * 0.03125
            r = max(0.0, 1.0 - q * q)
            w.append(i0(8.6 * math.sqrt(r)) / i0_beta * s)
            total = total + w[t]
        if abs(total) < 1e-12:
            continue
        for c in range(channels):
            acc = 0.0
            for t in range(64):
                m = base + t - 31
                if 0 <= m < frames:
                    acc = fma(float(x[m * channels + c]), w[t], acc)
            out[i * channels + c] = acc / total
    with open(dst, "wb") as f:
        out.tofile(f)


if __name__ == "__main__":
    main()
