#!/usr/bin/env python3
"""Independent numpy model of the second binaural renderer (ekyr_binaural_renderer_*).

Usage: binaural_renderer_reference.py OUTDIR [SEED]

Draws random filterbank tables, a random room (diffusers, lines with a zero
delay, an output delay and taps with delays 0 and up to the ring's length
less one) and three 512-frame calls of random input, filters, sends and
gains, then renders them (once as drawn, once with every filter 0) with a plain model of the chain written from its
formulas: QMF analysis through numpy's FFT on the whole signal, the hybrid
filters as a 78 x 32 matrix product over the last 13 slots, the six-slot
delay of bands 3..63, the source mix, the room slot by slot, the sparse
hybrid synthesis and the QMF synthesis over ten slots.

Every array is written to OUTDIR as raw little-endian values: <name>.f64
(float64), <name>.i16 (int16) or <name>.u32 (uint32).
"""
import os
import sys

import numpy as np

SOURCES, EARS, QMF, HYB, SLOT, CALLS = 16, 2, 64, 77, 64, 3


def draw(rng):
    t = {}
    t["qmf_analysis"] = rng.uniform(-0.1, 0.1, 640)
    t["low_kernel"] = rng.uniform(-0.3, 0.3, 2496)
    count = 170
    idx = np.empty((count, 4), dtype=np.int16)
    idx[:, 0] = rng.integers(0, HYB, count)
    idx[:, 1] = rng.choice([0, 1, -3], count)  # any non-zero part means imaginary
    idx[:, 2] = rng.integers(0, QMF, count)
    idx[:, 3] = rng.choice([0, 1, 7], count)
    t["synthesis_indices"] = idx
    t["synthesis_values"] = rng.uniform(-1, 1, count)
    t["basis"] = rng.uniform(-0.2, 0.2, 32768)
    t["taps"] = rng.uniform(-0.5, 0.5, 2560)

    t["diffuser_delays"] = np.array([3, 5], dtype=np.uint32)
    t["diffuser_gains"] = np.array([0.5, -0.3])
    t["line_delays"] = np.array([4, 0, 7, 5], dtype=np.uint32)  # B = 7; line 1 acts as 7
    t["feedback"] = rng.uniform(-0.3, 0.3, 16)
    t["output_delay"] = np.array([2], dtype=np.uint32)
    t["line_gains"] = rng.uniform(-0.9, 0.9, 512)
    t["output_weights"] = rng.uniform(-1, 1, 256)
    t["ear_mix"] = rng.uniform(-1, 1, 1024)
    t["tap_delays"] = np.array([0, 2, 6], dtype=np.uint32)  # at most B - 1
    t["tap_gains"] = rng.uniform(-1, 1, 3 * 128)
    t["tap_matrices"] = rng.uniform(-0.5, 0.5, 3 * 16)

    t["input"] = rng.uniform(-1, 1, CALLS * 512 * SOURCES)
    t["filters"] = rng.uniform(-1, 1, CALLS * SOURCES * EARS * HYB * 2)
    t["sends"] = rng.uniform(-1, 1, CALLS * SOURCES)
    t["gains"] = np.array([1.0, -0.5, 2.0])
    return t


def cplx(a):
    return a[0::2] + 1j * a[1::2]


class RoomModel:
    def __init__(self, t):
        self.dd = [int(d) for d in t["diffuser_delays"]]
        self.dg = list(t["diffuser_gains"])
        self.lines = [np.zeros((d, 64), complex) for d in self.dd]
        self.pos = [0] * len(self.dd)
        self.ld = [int(d) for d in t["line_delays"]]
        self.B = max(self.ld)
        self.M = t["feedback"].reshape(4, 4)
        self.od = int(t["output_delay"][0])
        self.lg = cplx(t["line_gains"]).reshape(64, 4)
        self.ow = t["output_weights"].reshape(64, 4)
        self.em = cplx(t["ear_mix"]).reshape(2, 64, 4)
        self.ring = np.zeros((self.B, 64, 4), complex)
        self.w = 0
        self.td = [int(d) for d in t["tap_delays"]]
        self.tg = cplx(t["tap_gains"]).reshape(-1, 64)
        self.tm = t["tap_matrices"].reshape(-1, 4, 4)

    def slot(self, send):
        x = 0.70710677 * send[:64].copy()
        for i, L in enumerate(self.dd):
            g, q = self.dg[i], self.pos[i]
            d = self.lines[i][q].copy()
            v = x - g * d
            x = d + g * v
            self.lines[i][q] = v
            self.pos[i] = (q + 1) % L
        B, w = self.B, self.w
        l = np.stack([self.ring[(w - d) % B, :, k] for k, d in enumerate(self.ld)], axis=1)  # [band][line]
        u = x[:, None] + l @ self.M.T
        G = self.ring[(w - (self.od % B)) % B].copy()
        self.ring[w] = u * self.lg
        written = w
        self.w = (w + 1) % B
        T = np.zeros((64, 4), complex)
        for t, D in enumerate(self.td):
            r = (written - (D % B)) % B
            T += self.tg[t][:, None] * (self.ring[r] @ self.tm[t].T)
        out = np.zeros((2, 77), complex)
        for e in range(2):
            out[e, :64] = np.sum(self.em[e] * (T + self.ow * G), axis=1)
        return out


def render(t):
    c = t["qmf_analysis"].reshape(64, 10)
    K = t["low_kernel"].reshape(78, 32)
    idx = t["synthesis_indices"]
    vals = t["synthesis_values"]
    basis = t["basis"].reshape(64, 4, 128)
    taps = t["taps"].reshape(64, 10, 4)
    n = CALLS * 512
    x = t["input"].reshape(n, SOURCES).T  # [channel][sample]
    pad = 9 * 64
    xp = np.concatenate([np.zeros((SOURCES, pad)), x], axis=1)
    slots = n // SLOT
    p = np.arange(64)
    b = np.arange(64)
    pre = np.exp(-1j * np.pi * p / 128)
    post = np.exp(-3j * np.pi * (b + 0.5) / 128)
    rot = 1j * (-1.0) ** b

    Q = np.zeros((slots, SOURCES, 64), complex)
    for s in range(slots):
        t0 = pad + 64 * s
        for k in range(SOURCES):
            E = sum(c[:, j] * xp[k, t0 + p - 64 * j] for j in (0, 2, 4, 6, 8))
            O = sum(c[:, j] * xp[k, t0 + p - 64 * j] for j in (1, 3, 5, 7, 9))
            a = np.zeros(128, complex)
            d = np.zeros(128, complex)
            a[:64] = E * pre
            d[:64] = O * pre
            A = np.fft.fft(a)[:64]
            D = np.fft.fft(d)[:64]
            Q[s, k] = (D + rot * A) * post

    def q_at(s, k):
        return Q[s, k] if s >= 0 else np.zeros(64, complex)

    room = RoomModel(t)
    U = np.zeros((slots, 2, 64, 4))
    out = np.zeros((n, 2))
    for s in range(slots):
        call = s // 8
        F = cplx(t["filters"][call * 4928:(call + 1) * 4928]).reshape(SOURCES, 2, 77)
        sends = t["sends"][call * 16:(call + 1) * 16]
        H = np.zeros((SOURCES, 77), complex)
        for k in range(SOURCES):
            g = np.zeros(78)
            for bb in range(3):
                for tt in range(13):
                    v = q_at(s - tt, k)[bb]
                    g[(bb * 2) * 13 + tt] = v.real
                    g[(bb * 2 + 1) * 13 + tt] = v.imag
            G = g @ K
            H[k, :16] = G[0::2] + 1j * G[1::2]
            H[k, 16:] = q_at(s - 6, k)[3:]
        send = (sends[:, None] * H).sum(axis=0)
        Bm = np.einsum("kb,keb->eb", H, F)
        Bm = Bm + room.slot(send)
        for e in range(2):
            y = np.zeros(128)
            for (hb, hp, qb, qp), v in zip(idx, vals):
                part = Bm[e, hb].real if hp == 0 else Bm[e, hb].imag
                y[2 * qb + (0 if qp == 0 else 1)] += part * v
            U[s, e] = basis @ y  # [p][c]
            o = np.zeros(64)
            for j in range(10):
                if s - j >= 0:
                    o += np.sum(taps[:, j, :] * U[s - j, e], axis=1)
            out[64 * s:64 * s + 64, e] = t["gains"][call] * o
    return out.reshape(-1)


def main():
    outdir = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 25
    t = draw(np.random.default_rng(seed))
    t["expected"] = render(t)
    # The same calls with every filter 0: only the room reaches the ears.
    t["expected_room"] = render(dict(t, filters=np.zeros_like(t["filters"])))
    os.makedirs(outdir, exist_ok=True)
    for name, a in t.items():
        a = np.asarray(a)
        ext = {np.dtype(np.int16): "i16", np.dtype(np.uint32): "u32"}.get(a.dtype, "f64")
        a.astype({"i16": "<i2", "u32": "<u4", "f64": "<f8"}[ext]).tofile(os.path.join(outdir, f"{name}.{ext}"))


if __name__ == "__main__":
    main()
