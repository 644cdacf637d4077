#!/usr/bin/python3
"""Reference model of the two QMF/hybrid filterbanks, in numpy.

The model follows the library's signal flow and index conventions step by
step, so that a C++ port can be checked against it value for value (up to the
rounding of fused multiply-adds and of the order of FFT butterflies, which
numpy does not reproduce: expect agreement to about 1e-12):

  PublicFilterbank   64-band QMF analysis through the ten-tap window kernel
                     and two zero-padded 128-point FFTs, hybrid analysis with
                     the 13-tap join of QMF bands 0..2 and the upper bands
                     delayed by six slots, sparse hybrid synthesis, QMF
                     synthesis through the basis kernel and the ten-slot tap
                     sum.  Driven by the six kernel tables (see
                     gen_filterbank_tables.py for the built-in ones).
  RosellaFilterbank  the captured low-delay bank: a 640-tap asymmetric
                     prototype, one 64-point FFT per slot each way, the
                     8-point / 4-point hybrid split with 11-tap filters and a
                     three-slot delay of the upper bands.

Array conventions (as in the library): audio and bands travel in slots of 64
samples; a multi-channel array is [S][C][K] (slot, channel, band or sample);
complex values are numpy complex128 (real, imaginary).  64 QMF bands, 77
hybrid bands: 0..15 come from QMF bands 0..2, 16..76 are QMF bands 3..63.

Run as a script it checks the committed built-in tables (hrtf/*_data.cpp):
the impulse reconstruction of both banks at every position of a slot and the
QMF band of a tone; with --dump DIR it writes a random two-channel input and
the output of every stage of both banks as .npy files instead.

Usage: /usr/bin/python3 tests/tools/filterbank_reference.py [--repo DIR] [--dump DIR]
"""

import argparse
import os
import re
import sys

import numpy as np

SLOT = 64
QMF_BANDS = 64
HYBRID_BANDS = 77

# Low hybrid bands: QMF band -> hybrid bands carved out of it.
LOW_HYBRID_BANDS = {0: (0, 1, 2, 3, 4, 6, 7, 9), 1: (5, 8, 10, 12), 2: (11, 13, 14, 15)}


def qmf_band_of_hybrid(h):
    """QMF band that hybrid band h belongs to."""
    for q, bands in LOW_HYBRID_BANDS.items():
        if h in bands:
            return q
    return h - 13


# ---------------------------------------------------------------------------
# Public filterbank
# ---------------------------------------------------------------------------


class Kernels:
    """The six tables in their stored (row-major) shapes, as float64."""

    def __init__(self, qmf_analysis_coefficients, hybrid_analysis_low_kernel,
                 hybrid_synthesis_indices, hybrid_synthesis_values,
                 qmf_synthesis_basis, qmf_synthesis_taps):
        self.qmf_analysis_coefficients = np.asarray(qmf_analysis_coefficients, np.float64).reshape(64, 10)
        self.hybrid_analysis_low_kernel = np.asarray(hybrid_analysis_low_kernel, np.float64).reshape(3, 2, 13, 16, 2)
        self.hybrid_synthesis_indices = np.asarray(hybrid_synthesis_indices, np.int16).reshape(-1, 4)
        self.hybrid_synthesis_values = np.asarray(hybrid_synthesis_values, np.float64).reshape(-1)
        self.qmf_synthesis_basis = np.asarray(qmf_synthesis_basis, np.float64).reshape(64, 4, 128)
        self.qmf_synthesis_taps = np.asarray(qmf_synthesis_taps, np.float64).reshape(64, 10, 4)


class PublicFilterbank:
    """64-band QMF + 77-band hybrid filterbank driven by a Kernels set."""

    def __init__(self, kernels, channels):
        C = channels
        self.channels = C
        k = kernels
        # QMF analysis: coefficients (m, i) for sample m of a slot and tap i
        # (the slot i slots back); the kernel reads them by tap.
        self.coefficients = k.qmf_analysis_coefficients.copy()
        self.coefficients_by_tap = self.coefficients.T.copy()  # [10][64]
        m = np.arange(64)
        self.pre_twiddle = np.exp(-1j * np.pi * m / 128)
        self.post_twiddle = np.exp(-3j * np.pi * (m + 0.5) / 128)
        self.band_rotation = np.where(m % 2 == 0, 1j, -1j)
        # Hybrid analysis: kernel (b, p, j, o, c) re-laid as rows (3j+b)*2+p,
        # columns 2o+c for the join kernel.
        self.low_kernel = k.hybrid_analysis_low_kernel.copy()
        self.low_kernel_rows = self.low_kernel.transpose(2, 0, 1, 3, 4).reshape(78, 32)
        # Hybrid synthesis entries in table order.
        self.synthesis_entries = [
            (int(r[0]), int(r[1]), int(r[2]), int(r[3]), float(v))
            for r, v in zip(k.hybrid_synthesis_indices, k.hybrid_synthesis_values)]
        # QMF synthesis: basis (j, l, k) and taps (n, i, l).
        self.basis = k.qmf_synthesis_basis.copy()
        self.basis_rows = self.basis.transpose(0, 2, 1).copy()  # [64][128][4]
        self.taps = k.qmf_synthesis_taps.copy()
        self.reset()

    def reset(self):
        C = self.channels
        self.qmf_history = np.zeros((9, C, 64))
        self.hybrid_history = np.zeros((12, C, 3), np.complex128)
        self.hybrid_delay = np.zeros((6, C, 61), np.complex128)
        self.synthesis_history = np.zeros((9, C, 256))

    # -- QMF analysis ------------------------------------------------------
    def analyze_qmf(self, x):
        """x: real [S][C][64] -> complex [S][C][64]."""
        C = self.channels
        x = np.asarray(x, np.float64).reshape(-1, C, 64)
        S = x.shape[0]
        work = np.concatenate([self.qmf_history, x])  # block s + 9 is input slot s
        even_sum = np.zeros((S, C, 64))
        odd_sum = np.zeros((S, C, 64))
        for i in range(10):  # taps in ascending order (one kernel call per tap)
            block = work[9 - i:9 - i + S]  # x(s + 9 - i)
            if i % 2 == 0:
                even_sum += block * self.coefficients_by_tap[i]
            else:
                odd_sum += block * self.coefficients_by_tap[i]
        self.qmf_history = work[S:].copy()
        out = np.zeros((S, C, 64), np.complex128)
        for s in range(S):
            for c in range(C):
                A = np.zeros(128, np.complex128)
                B = np.zeros(128, np.complex128)
                A[:64] = self.pre_twiddle * even_sum[s, c]
                B[:64] = self.pre_twiddle * odd_sum[s, c]
                A = np.fft.fft(A)[:64] * self.post_twiddle
                B = np.fft.fft(B)[:64] * self.post_twiddle
                out[s, c] = self.band_rotation * A + B
        return out

    # -- hybrid analysis -----------------------------------------------------
    def analyze_hybrid(self, X):
        """X: complex [S][C][64] -> complex [S][C][77]."""
        C = self.channels
        X = np.asarray(X, np.complex128).reshape(-1, C, 64)
        S = X.shape[0]
        work = np.concatenate([self.hybrid_history, X[:, :, :3]])  # input slot s is work slot s + 12
        out = np.zeros((S, C, 77), np.complex128)
        for s in range(S):
            for c in range(C):
                row = np.zeros(78)
                for j in range(13):  # j = 0 the current slot
                    for b in range(3):
                        v = work[s + 12 - j, c, b]
                        row[(3 * j + b) * 2 + 0] = v.real
                        row[(3 * j + b) * 2 + 1] = v.imag
                joined = row @ self.low_kernel_rows  # 32 values: 16 (re, im)
                out[s, c, :16] = joined[0::2] + 1j * joined[1::2]
                # Bands 3..63 six slots late.
                out[s, c, 16:] = self.hybrid_delay[s, c] if s < 6 else X[s - 6, c, 3:]
        self.hybrid_history = work[S:].copy()
        self.hybrid_delay = np.concatenate([self.hybrid_delay, X[:, :, 3:]])[S:].copy()
        return out

    # -- hybrid synthesis ----------------------------------------------------
    def synthesize_hybrid(self, H):
        """H: complex [S][C][77] -> complex [S][C][64] (sparse real matrix)."""
        C = self.channels
        H = np.asarray(H, np.complex128).reshape(-1, C, 77)
        S = H.shape[0]
        re = np.zeros((S, C, 64))
        im = np.zeros((S, C, 64))
        for hb, hp, qb, qp, value in self.synthesis_entries:  # in table order
            x = H[:, :, hb].real if hp == 0 else H[:, :, hb].imag
            plane = re if qp == 0 else im
            # A zero part adds nothing, whatever the weight (even inf or NaN).
            plane[:, :, qb] += np.where(x != 0, x * value, 0.0)
        return re + 1j * im

    # -- QMF synthesis -------------------------------------------------------
    def synthesize_qmf(self, Q):
        """Q: complex [S][C][64] -> real [S][C][64]."""
        C = self.channels
        Q = np.asarray(Q, np.complex128).reshape(-1, C, 64)
        S = Q.shape[0]
        inp = np.zeros((S, C, 128))
        inp[:, :, 0::2] = Q.real
        inp[:, :, 1::2] = Q.imag
        # New row value 4n + l = sum_k input(k) * basis(n, l, k).
        new_rows = np.einsum('sck,nkl->scnl', inp, self.basis_rows).reshape(S, C, 256)
        work = np.concatenate([self.synthesis_history, new_rows])  # slot s is work slot s + 9
        self.synthesis_history = work[S:].copy()
        y = np.zeros((S, C, 64))
        n = np.arange(64)
        for s in range(S):
            for i in range(10):  # slot delay i in ascending order
                Bi = work[s + 9 - i].reshape(C, 64, 4)  # B(s - i)(c, 4n + l)
                y[s] += np.sum(self.taps[n, i, :][None] * Bi, axis=2)
        return y

    def analyze_full_rate(self, frames):
        C = self.channels
        x = np.asarray(frames, np.float64).reshape(-1, 64, C).transpose(0, 2, 1)
        return self.analyze_hybrid(self.analyze_qmf(x))

    def synthesize_full_rate(self, H):
        y = self.synthesize_qmf(self.synthesize_hybrid(H))
        return y.transpose(0, 2, 1).reshape(-1)


# ---------------------------------------------------------------------------
# Captured (Rosella) filterbank
# ---------------------------------------------------------------------------


class RosellaTables:
    """kPrototype [64][10], kRotation (64 complex), kHybrid [2][11] complex."""

    def __init__(self, prototype, rotation, hybrid):
        self.prototype = np.asarray(prototype, np.float64).reshape(64, 10)
        self.rotation = np.asarray(rotation, np.complex128).reshape(64)
        self.hybrid = np.asarray(hybrid, np.complex128).reshape(2, 11)


# Output hybrid bands 0..15 as indices into L(0..15) (L 0..7 from QMF band 0
# by the 8-point split, 8..11 from band 1, 12..15 from band 2) and whether the
# value is conjugated.
ROSELLA_HYBRID_ORDER = [(0, False), (7, True), (1, False), (6, True), (2, False), (9, False),
                        (3, False), (4, False), (10, False), (5, False), (11, False), (15, False),
                        (8, False), (12, False), (13, False), (14, False)]


class RosellaFilterbank:
    def __init__(self, tables, channels):
        self.t = tables
        self.channels = channels
        self.reset()

    def reset(self):
        C = self.channels
        self.analysis_position = 0
        self.hybrid_position = 0
        self.synthesis_position = 0
        self.analysis_history = np.zeros((10, C, 64))
        self.hybrid_history = np.zeros((11, C, 64), np.complex128)
        self.synthesis_history = np.zeros((10, C, 64), np.complex128)

    def analyze_qmf(self, x):
        C = self.channels
        x = np.asarray(x, np.float64).reshape(-1, C, 64)
        S = x.shape[0]
        P = self.t.prototype
        out = np.zeros((S, C, 64), np.complex128)
        for s in range(S):
            self.analysis_history[self.analysis_position] = x[s]
            for c in range(C):
                def age(a):
                    return 0.5 * self.analysis_history[(self.analysis_position - a) % 10, c]
                A = (age(9) * P[:, 0] - age(7) * P[:, 2] + age(5) * P[:, 4]
                     - age(3) * P[:, 6] + age(1) * P[:, 8])
                B = (age(8) * P[:, 1] - age(6) * P[:, 3] + age(4) * P[:, 5]
                     - age(2) * P[:, 7] + age(0) * P[:, 9])
                z = self.t.rotation * (B + 1j * A)
                F = np.fft.fft(z)
                l = np.arange(32)
                out[s, c, 2 * l] = F[l] * (1 / 64)
                out[s, c, 2 * l + 1] = np.conj(F[63 - l]) * (1 / 64)
            self.analysis_position = (self.analysis_position + 1) % 10
        return out

    def analyze_hybrid(self, X):
        C = self.channels
        X = np.asarray(X, np.complex128).reshape(-1, C, 64)
        S = X.shape[0]
        out = np.zeros((S, C, 77), np.complex128)
        for s in range(S):
            self.hybrid_history[self.hybrid_position] = X[s]
            for c in range(C):
                def stored(a):
                    return self.hybrid_history[(self.hybrid_position - a) % 11, c]
                L = []
                for b in range(3):
                    w = 8 if b == 0 else 4
                    h = self.t.hybrid[0 if b == 0 else 1]
                    y = np.zeros(w, np.complex128)
                    for t in range(11):
                        y[(t + 1) % w] += stored(10 - t)[b] * h[t]
                    L.extend(np.fft.fft(y))
                for o, (idx, conj) in enumerate(ROSELLA_HYBRID_ORDER):
                    out[s, c, o] = np.conj(L[idx]) if conj else L[idx]
                out[s, c, 16:] = stored(3)[3:]
            self.hybrid_position = (self.hybrid_position + 1) % 11
        return out

    @staticmethod
    def synthesize_hybrid(H):
        H = np.asarray(H, np.complex128)
        out = np.zeros(H.shape[:-1] + (64,), np.complex128)
        re = (H[..., 2].real + H[..., 0].real + H[..., 4].real + H[..., 6].real + H[..., 7].real
              + H[..., 9].real + H[..., 3].real + H[..., 1].real)
        im = (H[..., 2].imag + H[..., 0].imag + H[..., 4].imag + H[..., 6].imag + H[..., 7].imag
              + H[..., 9].imag - H[..., 3].imag - H[..., 1].imag)
        out[..., 0] = re + 1j * im
        out[..., 1] = H[..., 5] + H[..., 12] + H[..., 8] + H[..., 10]
        out[..., 2] = H[..., 13] + H[..., 14] + H[..., 15] + H[..., 11]
        out[..., 3:] = H[..., 16:]
        return out

    def synthesize_qmf(self, Q):
        C = self.channels
        Q = np.asarray(Q, np.complex128).reshape(-1, C, 64)
        S = Q.shape[0]
        P = self.t.prototype
        k = np.arange(64)
        Pr = P[63 - k, :]  # P'(i) = P(63 - k, i), per output sample k
        out = np.zeros((S, C, 64))
        m = np.arange(32)
        for s in range(S):
            for c in range(C):
                v = np.zeros(64, np.complex128)
                v[m] = np.conj(Q[s, c, 2 * m])
                v[32 + m] = Q[s, c, 63 - 2 * m]
                self.synthesis_history[self.synthesis_position, c] = np.fft.fft(v) * self.t.rotation
            for c in range(C):
                def G(a):
                    return self.synthesis_history[(self.synthesis_position - a) % 10, c]
                y = (G(0).real * Pr[:, 9] + G(1).imag * Pr[:, 8] - G(2).real * Pr[:, 7]
                     - G(3).imag * Pr[:, 6] + G(4).real * Pr[:, 5] + G(5).imag * Pr[:, 4]
                     - G(6).real * Pr[:, 3] - G(7).imag * Pr[:, 2] + G(8).real * Pr[:, 1]
                     + G(9).imag * Pr[:, 0])
                out[s, c] = 2 * y
            self.synthesis_position = (self.synthesis_position + 1) % 10
        return out


# ---------------------------------------------------------------------------
# The built-in tables, read from the committed C++ data files
# ---------------------------------------------------------------------------


def read_cpp_array(path, name):
    """Values of `const <type> name[N] = {...};` in a generated data file."""
    with open(path, encoding='utf-8') as f:
        text = f.read()
    m = re.search(r'\b' + re.escape(name) + r'\[(\d+)\] = \{(.*?)\};', text, re.S)
    if not m:
        raise ValueError('%s not found in %s' % (name, path))
    values = [v.strip().rstrip('f') for v in m.group(2).split(',')]
    values = [float(v) for v in values if v]
    if len(values) != int(m.group(1)):
        raise ValueError('%s: %d values, %s declared' % (name, len(values), m.group(1)))
    return np.array(values)


def builtin_kernels(repo):
    path = os.path.join(repo, 'hrtf', 'kernel_tables_data.cpp')
    return Kernels(*(read_cpp_array(path, n) for n in (
        'qmf_analysis_coefficients', 'hybrid_analysis_low_kernel', 'hybrid_synthesis_indices',
        'hybrid_synthesis_values', 'qmf_synthesis_basis', 'qmf_synthesis_taps')))


def rosella_tables(repo):
    path = os.path.join(repo, 'hrtf', 'rosella_filterbank_data.cpp')
    rotation = read_cpp_array(path, 'kRotation').reshape(64, 2)
    hybrid = read_cpp_array(path, 'kHybrid').reshape(2, 11, 2)
    return RosellaTables(read_cpp_array(path, 'kPrototype'), rotation[:, 0] + 1j * rotation[:, 1],
                        hybrid[..., 0] + 1j * hybrid[..., 1])


# ---------------------------------------------------------------------------
# Checks
# ---------------------------------------------------------------------------


def new_public(kernels, channels):
    return PublicFilterbank(kernels, channels)


def run_chain(bank, x, hybrid):
    X = bank.analyze_qmf(x)
    if hybrid:
        X = bank.synthesize_hybrid(bank.analyze_hybrid(X))
    return bank.synthesize_qmf(X)


def impulse_responses(make_bank, hybrid, slots):
    """Output of a unit impulse at each of the 64 positions of slot 0: [position][sample]."""
    x = np.zeros((slots, 64, 64))
    for c in range(64):
        x[0, c, c] = 1.0
    return run_chain(make_bank(64), x, hybrid).transpose(1, 0, 2).reshape(64, -1)


def impulse_report(responses, latency):
    """Largest |peak - 1| and largest other |sample| over the 64 impulse positions."""
    worst_peak = worst_other = 0.0
    for c, r in enumerate(responses):
        r = r.copy()
        worst_peak = max(worst_peak, abs(r[c + latency] - 1.0))
        r[c + latency] = 0.0
        worst_other = max(worst_other, np.abs(r).max())
    return worst_peak, worst_other


def tone_bands(make_bank, freqs, slots=24):
    """QMF band holding most of the energy of a cosine at each frequency (Hz at 48 kHz)."""
    t = np.arange(slots * 64)
    x = np.cos(2 * np.pi * np.asarray(freqs)[:, None] * t[None, :] / 48000.0)
    X = make_bank(len(freqs)).analyze_qmf(x.reshape(len(freqs), slots, 64).transpose(1, 0, 2))
    energy = np.mean(np.abs(X[12:]) ** 2, axis=0)
    return energy.argmax(axis=1)


def check(repo, log=print):
    """The reconstruction and band-placement requirements on the committed tables."""
    kernels = builtin_kernels(repo)
    tables = rosella_tables(repo)
    ok = True
    for name, make, hybrid, latency, slots in (
            ('public QMF', lambda C: PublicFilterbank(kernels, C), False, 577, 24),
            ('public QMF + hybrid', lambda C: PublicFilterbank(kernels, C), True, 961, 36),
            ('captured QMF', lambda C: RosellaFilterbank(tables, C), False, 256, 24),
            ('captured QMF + hybrid', lambda C: RosellaFilterbank(tables, C), True, 448, 36)):
        peak, other = impulse_report(impulse_responses(make, hybrid, slots), latency)
        good = peak <= 1e-5 and other < 1e-3
        ok &= good
        log('%-22s delay %3d: |peak - 1| <= %.2e, other samples <= %.2e  %s'
            % (name, latency, peak, other, 'ok' if good else 'FAILED'))
    freqs = np.arange(64) * 375.0 + np.array([20.0, 187.5, 355.0])[np.arange(64) % 3]
    for name, make in (('public', lambda C: PublicFilterbank(kernels, C)),
                       ('captured', lambda C: RosellaFilterbank(tables, C))):
        bands = tone_bands(make, freqs)
        good = np.array_equal(bands, (freqs // 375).astype(int))
        ok &= good
        log('%-22s a tone at f lands in QMF band floor(f / 375 Hz)  %s' % (name, 'ok' if good else 'FAILED'))
    return ok


def dump(repo, out, seed=1, slots=8, channels=2):
    """Writes a random input and every stage's output of both banks as .npy files."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((slots, channels, 64))
    os.makedirs(out, exist_ok=True)
    np.save(os.path.join(out, 'input.npy'), x)
    for name, bank in (('public', PublicFilterbank(builtin_kernels(repo), channels)),
                       ('captured', RosellaFilterbank(rosella_tables(repo), channels))):
        X = bank.analyze_qmf(x)
        H = bank.analyze_hybrid(X)
        Q = bank.synthesize_hybrid(H)
        y = bank.synthesize_qmf(Q)
        for stage, v in (('qmf', X), ('hybrid', H), ('hybrid_synthesis', Q), ('output', y)):
            np.save(os.path.join(out, '%s_%s.npy' % (name, stage)), v)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description='Checks the built-in filterbank tables with the numpy model.')
    parser.add_argument('--repo', default=os.path.abspath(os.path.join(here, '..', '..')))
    parser.add_argument('--dump', metavar='DIR', help='write a random input and every stage output as .npy')
    args = parser.parse_args()
    if args.dump:
        dump(args.repo, args.dump)
        return
    sys.exit(0 if check(args.repo) else 1)


if __name__ == '__main__':
    main()
