#!/usr/bin/python3
"""Designs the built-in filterbank tables and writes them as C++ data files.

Usage: /usr/bin/python3 tests/tools/gen_filterbank_tables.py [--out REPO] [--data DIR]

Writes REPO/hrtf/kernel_tables_data.{h,cpp} (the six kernel tables of the
public filterbank) and REPO/hrtf/rosella_filterbank_data.{h,cpp} (the
prototype, rotation and hybrid filters of the captured low-delay bank), then
proves the reconstruction with the numpy model of filterbank_reference.py and
prints the differences to every value the tables must carry.  --data names the
folder holding qmf640-window.txt (default: $KYR_DATA_DIR, else ../shared/data
beside the repository).  A run takes about ten seconds.

How the values are made
=======================

Public 64-band QMF bank.  Let q(a), a = 0..639, be a prototype with
q(640 - a) = q(a) and q(0) = 0 (a window of 639 taps centred on a = 320).
The analysis window is

    qmf_analysis_coefficients[m][i] = s(i) * q(64 i + 63 - m) / 128,
    s(i) = (-1)^(i div 2) * (-1)^i

(sample m of the slot i slots back; the sign folds the modulation of the
ten-slot history into the window), stored as float32.  With the two 128-point
FFTs of the analysis this is the complex-modulated bank
X_k = sum_a x(t - a) q(a)/128 exp(i pi (k + 1/2)(2a - 129)/128) up to a
constant factor per band.  Synthesis: phases 0 and 1 of qmf_synthesis_basis
hold the real-part projections of output positions n + 64 and n,

    basis[n][l][2k], basis[n][l][2k+1] = 0.125 (cos f, -sin f),
    f = pi (k + 1/2)(2n + 129)/128 for l = 0,  pi (k + 1/2)(2n + 1)/128 for l = 1,

and qmf_synthesis_taps[n][i][l] = -(-1)^(i div 2) * 16 q(64 i + n) for the one
phase l that slot i reads (l = 1 for even i, l = 0 for odd i), 0 for the
other three.  Phases 2 and 3 of the basis, which no tap reads, hold the
matching imaginary-part projections 0.125 (sin f, cos f).  The end-to-end
delay is 320 + 320 - 63 = 577 samples.  An impulse comes out unchanged when,
for every residue r = 0..63, the ten-term sequence g_r(m) = q(r + 64 m) has
autocorrelation 1 at lag 0 and 0 at lags 2, 4, 6 and 8 (g_{64-r} is g_r
reversed, so residues r and 64 - r share their conditions; residues 0 and 32
are their own mirror images and cannot meet them all: the lag-8 term of
residue 0 is q(64)^2).

The samples the window must carry fix residues 0, 63 and 1 (row 63 of the
analysis window and output sample 0 of the taps give q(64 m); row 0 gives
q(64 m + 63) and, by symmetry, q(64 m + 1)); they are taken as they stand
(gain 1 + 6.3e-6, other terms up to 3.9e-4).  Every other residue is
designed, starting from the 640-tap window of qmf640-window.txt (the same
family; its sign flips per 128 samples undone): gain exactly 1, and the least
sum of the stopband energy of q above 1.25 band spacings (pi/64 each) and
3^2 times the squared terms at lags 2..8.  Exact zeros at those lags are
possible for residues 2..31 but force the tails of the residues near 0 and 32
into steps (a product of two tail samples must vanish); the weighted design
keeps the window smooth with every term below 2.6e-4.

Hybrid analysis.  QMF band b is split by 13-tap complex filters with the
centre on tap 6: h_u(j) = g(j) exp(i pi (2u + 1)(j - 6)/W), W = 8 sub-bands u
for band 0, W = 4 for bands 1 and 2.  Their sum over u is W g(6) at tap 6 and
zero elsewhere (for W = 4 because g(2) = g(10) = 0), so the sum of a band's
hybrid bands is the QMF band delayed by six slots.  g for band 0 is the given
filter of hybrid band 0 (centre 0.125); g for bands 1 and 2 is
0.25 sinc((j - 6)/4) times the same taper (band-0 g divided by
0.125 sinc((j - 6)/8)).  Sub-band u goes to the hybrid bands of the
interleave the captured bank uses (band 0: u = 0..7 -> 0, 2, 4, 6, 7, 9, 3*,
1*; band 1: u = 0..3 -> 12, 5, 8, 10; band 2: -> 13, 14, 15, 11; * marks a
conjugated output), so hybrid band h covers the same frequencies in both
banks.  Kernel entries: real input (Re h, Im h), imaginary input (-Im h, Re h),
both with the imaginary output negated for a conjugated band.  Stored as
float32.  The synthesis map is one real and one imaginary entry per hybrid
band to its QMF band, weight 1, -1 for the imaginary parts of hybrid bands 1
and 3.

Captured low-delay bank.  The analysis and synthesis of the captured bank
reduce, per sample k of a slot, to one two-channel condition on rows k and
63 - k of the prototype P: with A_e(j) = s(2j) P(k, 9 - 2j),
A_o(j) = s(2j + 1) P(k, 8 - 2j) (s(d) = (-1)^(d div 2)) and B_e, B_o the same
from row 63 - k, the impulse response from sample k of a slot to sample k of
the slot D slots later is T(D) = (A_e * B_e)(D) - (A_o * B_o)(D - 1)
(convolutions over j), D = 0..9; ideally 1 at D = 2 (a delay of 256 samples;
the hybrid stage adds 3 slots) and 0 elsewhere.  Exact zeros are possible
but not smooth: T(0) is the product P(k, 9) P(63 - k, 9), so one sample of
every mirrored pair in the last 64 would have to vanish while T(1) makes the
other one as large as 0.045, a step in the tail.  Rows 0 and 63 are the given
rows, scaled by 1.0000051 so that their gain T(2) is exactly 1 (as given it
is 0.99998981, their other terms reach 2.7e-4).  For the other 31 row pairs
T(2) = 1 exactly, and the free values minimise the stopband energy of the
window w(n) = P(n mod 64, n div 64) above 1.0646 band spacings, plus
0.065^2 sum_n exp(-((n - 340)/30)^2) w(n)^2 (a pull on the side lobe), plus
the squared terms T(D), D != 2, weighted 10 and the weight raised where a
term exceeds 4e-4 until none does; subject to the sum 90.596477,
w(465) = 0.9394121 and w(340) = -0.1518832, with no other sample above or
below those (samples that overshoot are held 1e-6 inside).  The two weights
of the stopband are those at which the design without the two extreme values
already peaks at 0.9399 (n = 464) and dips to -0.1518 (n = 341).  The start
is a monotone cubic through the given samples.  The result is rounded to
float32; a few values are moved by one unit in the last place so that the
float32 sum stays 90.596477.  kRotation is exp(-i pi (k + 1/2)/128) with both
parts rounded to float32; kHybrid is the given pair of 11-tap filters.

Projected Newton method: minimise |A w - b|^2 subject to quadratic equality
constraints c(w) = 0.  Each step solves the KKT system of the quadratic
objective with the linearised constraints (Hessian of the Lagrangian once
multipliers are known, plain A^T A when that step does not descend),
projects the trial point back onto c = 0 by minimum-norm Gauss-Newton steps
and halves the step until the objective decreases.

Differences to the values the tables must carry
===============================================

Float32 tables (analysis window, hybrid kernel, kPrototype, kHybrid) are
compared with the float32 nearest to the given decimal, so 0 means carried
exactly.

given                                                count  max |diff|
qmf_analysis_coefficients rows 0 and 63                 20  0
qmf_analysis_coefficients all within +-0.00667         640  holds (largest 0.00666983239)
hybrid kernel, band 0 / hybrid 0 real-input taps        26  0
hybrid kernel zero entries, centre taps 0.125 / 0.25
  (-0.125 imaginary-to-imaginary for hybrid 1 and 3)         hold exactly
qmf_synthesis_basis phases 0, 1 magnitudes 0.125      8192  < 1e-15
qmf_synthesis_basis sample 0 phase 0, first 4            4  3.9e-09 (the given
                                                            values carry float
                                                            noise of that size)
qmf_synthesis_basis phases 2, 3 magnitudes             8192  all 0.125 (within
                                                            0.0012 .. 0.331)
qmf_synthesis_basis sample 0 phase 2, first 4            4  0.14 (not matched:
                                                            unread by any tap)
qmf_synthesis_taps sample 0, slots 0..9                 10  0
qmf_synthesis_taps phases 2, 3                               exactly 0
qmf_synthesis_taps one phase per slot, alternating           holds everywhere;
                                                            the given exception
                                                            (both phases at
                                                            slots 4, 5 of
                                                            samples 31, 33) is
                                                            not reproduced
hybrid synthesis map (154 entries)                     154  0 (the rule)
kPrototype rows 0 and 63                                20  4.5e-06 (scaled by
                                                            1.0000051)
kPrototype maximum 0.9394121 at n = 465                  1  0, at n = 465
kPrototype minimum -0.1518832 at n = 340                 1  0, at n = 340
kPrototype sum 90.596477                                 1  1.7e-07 (90.5964768)
kRotation, kHybrid                                     172  0

Reconstruction (numpy model, unit impulse at each of the 64 positions of a
slot; requirement: |peak - 1| <= 1e-5, every other sample below 1e-3):

  public QMF              delay 577   |peak - 1| <= 6.3e-06   others <= 3.9e-04
  public QMF + hybrid     delay 961   |peak - 1| <= 6.3e-06   others <= 3.9e-04
  captured QMF            delay 256   |peak - 1| <= 8.6e-08   others <= 4.0e-04
  captured QMF + hybrid   delay 448   |peak - 1| <= 8.6e-08   others <= 4.0e-04

(the public figures come from the given residues 0, 1 and 63; the designed
ones stay below 2.6e-4.)  Largest stopband level of the prototypes, in dB
below DC, from 1, 1.25, 1.5, 2, 3 and 10 band spacings on:

  public     -41.9  -57.9  -69.8  -70.9  -80.7  -86.4
  captured   -27.0  -49.3  -57.6  -57.9  -63.3  -67.4
  (qmf640    -34.2  -61.1  -73.4  -73.7  -85.3 -100.2)
"""

import argparse
import os
import sys
import time

import numpy as np
from scipy.interpolate import PchipInterpolator
from scipy.linalg import cholesky, toeplitz

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import filterbank_reference as ref  # noqa: E402

# ---------------------------------------------------------------------------
# Values the tables must carry
# ---------------------------------------------------------------------------

# qmf_analysis_coefficients, sample positions 0 and 63, history slots 0..9.
PUB_ANALYSIS_ROW0 = [1.92387633e-05, 9.51953116e-05, 0.000559239357, 0.0027343079, 0.0066685318,
                     -0.00290921517, 0.000538800028, -0.000112425521, 2.17737979e-05, 4.31663011e-06]
PUB_ANALYSIS_ROW63 = [0, -2.04701246e-05, 0.000103686107, -0.00054963521, 0.00282155466,
                      -0.00666983239, -0.00282155466, -0.00054963521, -0.000103686107, -2.04701246e-05]
PUB_ANALYSIS_LIMIT = 0.00667
# Real-input filter of QMF band 0, hybrid band 0: (real out, imaginary out) for taps 0..12.
PUB_HYBRID0 = [(-0.005275603, -0.005275603), (-0.008688525, -0.02097595), (0, -0.04546866),
               (0.02780621, -0.06713013), (0.06989827, -0.06989827), (0.1089597, -0.04513257), (0.125, 0),
               (0.1089597, 0.04513257), (0.06989827, 0.06989827), (0.02780621, 0.06713013), (0, 0.04546866),
               (-0.008688525, 0.02097595), (-0.005275603, 0.005275603)]
PUB_BASIS_N0_PHASE0 = [-0.001533942366, -0.1249905916, 0.004600903102, 0.124915295]
PUB_BASIS_N0_PHASE2 = [-0.01696622817, 0.1186021531, -0.02749035811, -0.1170819837]
PUB_BASIS_PHASE23_RANGE = (0.0012, 0.331)
# qmf_synthesis_taps, output sample 0: history slot -> (phase, value).
PUB_TAPS_N0 = {1: (0, -0.04192281509), 2: (1, -0.2123491471), 3: (0, -1.125652915), 4: (1, -5.778543977),
               5: (0, -13.65981681), 6: (1, 5.778543977), 7: (0, -1.125652915), 8: (1, 0.2123491471),
               9: (0, -0.04192281509)}
PUB_TAPS_PHASE23_LIMIT = 1.3e-7

ROS_ROW0 = [9.386301e-05, -0.00077061146, 0.00087536586, 0.006722126, 0.0064016343, -0.12356808, 0.08455282,
            0.88305825, 0.561944, -0.00046855808]
ROS_ROW63 = [-0.0007240454, 0.0007250869, 0.006686141, 0.0069030463, -0.12107557, 0.073557936, 0.876126,
             0.57460016, 0.0022103153, -0.0007949261]
ROS_PEAK = (465, 0.9394121)
ROS_MIN = (340, -0.1518832)
ROS_SUM = 90.596477
# kHybrid: h0 and h1, taps 0..10, (real, imaginary).
ROS_HYBRID = [
    [(-0.009597529, 0.003975425), (-0.020460552, 0.020460552), (-0.020470992, 0.049421337), (0, 0.07898229),
     (0.03811863, 0.09202651), (0.07949358, 0.07949358), (0.11050236, 0.04577158), (0.125, 0),
     (0.1103878, -0.045724127), (0.036780123, -0.036780123), (0.029541636, -0.07131982)],
    [(-0.008693768, 0.008693762), (0, 0.02671697), (0.021022592, 0.0210226), (0, 0),
     (-0.050622117, 0.050622117), (0, 0.1641103), (0.1647235, 0.1647235), (0.25, 0),
     (0.16472511, -0.16472511), (0, -0.1402264), (-0.05263861, -0.05263861)],
]

# Design parameters (see the header).
PUB_CUTOFF = 1.25
PUB_ALIAS_WEIGHT = 3.0
ROS_CUTOFF = 1.0646
ROS_LOBE_WEIGHT = 0.065
ROS_ALIAS_WEIGHT = 10.0
ROS_ALIAS_BOUND = 4e-4
ROS_LOBE_CENTRE, ROS_LOBE_WIDTH = 340.0, 30.0
ROS_HOLD = 1e-6


def f32(x):
    return np.asarray(x, np.float32).astype(np.float64)


# ---------------------------------------------------------------------------
# Least squares on a manifold of quadratic equality constraints
# ---------------------------------------------------------------------------


class QuadraticConstraints:
    """c_i(x) = sum of h x_p x_q over its bilinear terms + lin_i . x + const_i."""

    def __init__(self, n):
        self.n = n
        self.rows, self.p, self.q, self.h = [], [], [], []
        self.lin, self.const = [], []

    def add(self, bilinear=(), linear=None, const=0.0):
        i = len(self.const)
        for p, q, h in bilinear:
            self.rows.append(i)
            self.p.append(p)
            self.q.append(q)
            self.h.append(h)
        self.lin.append(linear or {})
        self.const.append(const)

    def freeze(self):
        self.m = len(self.const)
        self.rows_a = np.array(self.rows, int)
        self.p_a = np.array(self.p, int)
        self.q_a = np.array(self.q, int)
        self.h_a = np.array(self.h, float)
        self.L = np.zeros((self.m, self.n))
        for i, lin in enumerate(self.lin):
            for p, v in lin.items():
                self.L[i, p] += v
        self.e = np.array(self.const, float)
        return self

    def value_jacobian(self, x):
        c = self.L @ x + self.e
        np.add.at(c, self.rows_a, self.h_a * x[self.p_a] * x[self.q_a])
        J = self.L.copy()
        np.add.at(J, (self.rows_a, self.p_a), self.h_a * x[self.q_a])
        np.add.at(J, (self.rows_a, self.q_a), self.h_a * x[self.p_a])
        return c, J

    def lagrangian_hessian(self, lam):
        H = np.zeros((self.n, self.n))
        v = lam[self.rows_a] * self.h_a
        np.add.at(H, (self.p_a, self.q_a), v)
        np.add.at(H, (self.q_a, self.p_a), v)
        return H


def project(cons, x, tol=1e-15, iters=60):
    for _ in range(iters):
        c, J = cons.value_jacobian(x)
        if np.abs(c).max() < tol:
            break
        x = x - J.T @ np.linalg.solve(J @ J.T, c)
    return x


def minimise_on_manifold(A, b, hard, x, soft=None, weight=0.0, iters=400):
    """Minimise |A x - b|^2 + |weight * soft(x)|^2 subject to hard(x) = 0.

    Gauss-Newton steps on the KKT system of the linearised problem (the
    Hessian of the Lagrangian of the hard constraints added once multipliers
    are known, dropped again when that step does not descend), each trial
    point projected back onto hard(x) = 0, the step halved until the
    objective decreases.
    """
    n = len(x)

    def residual(y):
        if soft is None:
            return A @ y - b, A
        s, Js = soft.value_jacobian(y)
        wt = np.broadcast_to(np.asarray(weight, float), s.shape)
        return np.concatenate([A @ y - b, wt * s]), np.vstack([A, wt[:, None] * Js])

    def objective(y):
        return 0.5 * np.sum(residual(y)[0] ** 2)

    x = project(hard, x)
    f = objective(x)
    lam = None
    for _ in range(iters):
        c, J = hard.value_jacobian(x)
        r, Jr = residual(x)
        JtJ = Jr.T @ Jr
        g = Jr.T @ r
        accepted = False
        for H in ([JtJ + hard.lagrangian_hessian(lam), JtJ] if lam is not None else [JtJ]):
            K = np.block([[H, J.T], [J, np.zeros((hard.m, hard.m))]])
            sol = np.linalg.solve(K, -np.concatenate([g, c]))
            d = sol[:n]
            t = 1.0
            while t > 1e-9:
                xn = project(hard, x + t * d)
                fn = objective(xn)
                if fn < f:
                    accepted = True
                    break
                t *= 0.5
            if accepted:
                break
        lam = sol[n:]
        if not accepted:
            break
        gain = f - fn
        x, f = xn, fn
        if gain <= 1e-13 * f or np.abs(t * d).max() < 1e-14:
            break
    return x


def stopband_factor(n, cutoff):
    """U with |U w|^2 = (1/pi) * integral over [cutoff, pi] of |W(omega)|^2."""
    d = np.arange(n)
    dd = np.maximum(d, 1)
    r = np.where(d == 0, 1 - cutoff / np.pi, -np.sin(cutoff * dd) / (np.pi * dd))
    return cholesky(toeplitz(r) + 1e-13 * np.eye(n))


# ---------------------------------------------------------------------------
# Public QMF bank
# ---------------------------------------------------------------------------

SLOT_SIGN = np.array([(-1.0) ** (i // 2) * (-1.0) ** i for i in range(10)])  # s(i) of the analysis window
TAP_SIGN = np.array([-(-1.0) ** (i // 2) for i in range(10)])


def public_given_samples():
    """q(a) fixed by the given rows (a <= 320 only; q(640 - a) = q(a))."""
    given = {}
    for m in range(10):
        if m in PUB_TAPS_N0:
            given[64 * m] = PUB_TAPS_N0[m][1] * TAP_SIGN[m] / 16  # ten digits, better than the float32 row
        else:
            given[64 * m] = 0.0
        given[64 * m + 63] = SLOT_SIGN[m] * f32(PUB_ANALYSIS_ROW0[m]) * 128
    return {min(a, 640 - a): v for a, v in given.items()}


def design_public_prototype(data_dir):
    window = np.loadtxt(os.path.join(data_dir, 'qmf640-window.txt'))
    a = np.arange(640)
    start = window * (-1.0) ** (a // 128)  # undo the sign flips of the stored window
    fixed = public_given_samples()
    free = [h for h in range(321) if h not in fixed]
    pos = {h: j for j, h in enumerate(free)}

    def half(x):
        return x if x <= 320 else 640 - x

    # Gain (lag 0) exact, the other lags as small as the stopband allows.
    hard = QuadraticConstraints(len(free))
    soft = QuadraticConstraints(len(free))
    for r in range(2, 33):
        idx = [half(r + 64 * m) for m in range(10)]
        for lag in (0, 2, 4, 6, 8):
            terms = [(pos[idx[m]], pos[idx[m + lag]], 1.0) for m in range(10 - lag)]
            (hard if lag == 0 else soft).add(terms, const=-1.0 if lag == 0 else 0.0)
    hard.freeze()
    soft.freeze()
    E = np.zeros((640, len(free)))
    f = np.zeros(640)
    for x in range(640):
        h = half(x)
        if h in pos:
            E[x, pos[h]] = 1.0
        else:
            f[x] = fixed[h]
    U = stopband_factor(640, PUB_CUTOFF * np.pi / 64)
    x = minimise_on_manifold(U @ E, -U @ f, hard, start[free], soft=soft, weight=PUB_ALIAS_WEIGHT)
    return E @ x + f


def public_tables(q):
    """The six kernel tables (stored shapes, float64 values; float32 tables already rounded)."""
    coef = np.zeros((64, 10))
    for m in range(64):
        for i in range(10):
            coef[m, i] = SLOT_SIGN[i] * q[64 * i + 63 - m] / 128
    coef = f32(coef)
    k = np.arange(64)
    basis = np.zeros((64, 4, 128))
    taps = np.zeros((64, 10, 4))
    for n in range(64):
        for l, offset in ((0, 129), (1, 1)):
            f = np.pi * (k + 0.5) * (2 * n + offset) / 128
            basis[n, l, 0::2] = 0.125 * np.cos(f)
            basis[n, l, 1::2] = -0.125 * np.sin(f)
            basis[n, l + 2, 0::2] = 0.125 * np.sin(f)
            basis[n, l + 2, 1::2] = 0.125 * np.cos(f)
        for i in range(10):
            taps[n, i, 1 if i % 2 == 0 else 0] = TAP_SIGN[i] * 16 * q[64 * i + n]
    kernel = hybrid_analysis_kernel()
    indices, values = hybrid_synthesis_map()
    coef, kernel, basis, taps = (t + 0.0 for t in (coef, kernel, basis, taps))  # no negative zeros
    return dict(qmf_analysis_coefficients=coef, hybrid_analysis_low_kernel=kernel,
                hybrid_synthesis_indices=indices, hybrid_synthesis_values=values,
                qmf_synthesis_basis=basis, qmf_synthesis_taps=taps)


# Sub-band u of QMF band b -> (hybrid band, conjugated).
HYBRID_SPLIT = {
    0: [(0, False), (2, False), (4, False), (6, False), (7, False), (9, False), (3, True), (1, True)],
    1: [(12, False), (5, False), (8, False), (10, False)],
    2: [(13, False), (14, False), (15, False), (11, False)],
}


def hybrid_prototypes():
    """g(j), j = 0..12, for band 0 (given) and for bands 1 and 2."""
    h0 = np.array([complex(re, im) for re, im in PUB_HYBRID0])
    g0 = np.abs(h0)
    d = np.arange(13) - 6
    taper = g0 / (0.125 * np.sinc(d / 8))
    g1 = 0.25 * np.sinc(d / 4) * taper
    g1[np.abs(d) == 4] = 0.0  # the sinc zero, exactly
    return h0, g0, g1


def hybrid_analysis_kernel():
    h0, g0, g1 = hybrid_prototypes()
    kernel = np.zeros((3, 2, 13, 16, 2))
    j = np.arange(13)
    for b, bands in HYBRID_SPLIT.items():
        W = len(bands)
        g = g0 if b == 0 else g1
        for u, (o, conj) in enumerate(bands):
            h = g * np.exp(1j * np.pi * (2 * u + 1) * (j - 6) / W)
            if b == 0 and u == 0:
                h = h0  # carried as given
            sign = -1.0 if conj else 1.0
            kernel[b, 0, :, o, 0] = h.real
            kernel[b, 0, :, o, 1] = sign * h.imag
            kernel[b, 1, :, o, 0] = -h.imag
            kernel[b, 1, :, o, 1] = sign * h.real
    return f32(kernel)


def hybrid_synthesis_map():
    indices = np.zeros((154, 4), np.int16)
    values = np.ones(154)
    for h in range(77):
        q = ref.qmf_band_of_hybrid(h)
        indices[2 * h] = (h, 0, q, 0)
        indices[2 * h + 1] = (h, 1, q, 1)
    values[3] = values[7] = -1.0
    return indices, values


# ---------------------------------------------------------------------------
# Captured low-delay bank
# ---------------------------------------------------------------------------


def rosella_pair_response(row_k, row_m):
    """Slot-rate impulse response of sample k through analysis and synthesis (D = 0..9)."""
    s = lambda d: (-1.0) ** (np.asarray(d) // 2)  # noqa: E731
    j = np.arange(5)
    Ae, Ao = s(2 * j) * row_k[9 - 2 * j], s(2 * j + 1) * row_k[8 - 2 * j]
    Be, Bo = s(2 * j) * row_m[9 - 2 * j], s(2 * j + 1) * row_m[8 - 2 * j]
    T = np.zeros(10)
    T[:9] += np.convolve(Ae, Be)
    T[1:] -= np.convolve(Ao, Bo)
    return T


def rosella_fixed_rows():
    r0, r63 = f32(ROS_ROW0), f32(ROS_ROW63)
    scale = 1 / np.sqrt(rosella_pair_response(r0, r63)[2])
    return r0 * scale, r63 * scale


def design_rosella_prototype(log=print):
    r0, r63 = rosella_fixed_rows()
    known = {}
    for i in range(10):
        known[64 * i] = r0[i]
        known[64 * i + 63] = r63[i]
    fixed = np.array(sorted(known))
    fixed_values = np.array([known[n] for n in fixed])
    free = np.setdiff1d(np.arange(640), fixed)
    pos = -np.ones(640, int)
    pos[free] = np.arange(len(free))
    anchors = dict(known)
    anchors[ROS_PEAK[0]] = ROS_PEAK[1]
    anchors[ROS_MIN[0]] = ROS_MIN[1]
    xs = np.array(sorted(anchors))
    start = PchipInterpolator(xs, [anchors[x] for x in xs])(np.arange(640))

    s = lambda d: (-1.0) ** (d // 2)  # noqa: E731
    pair_terms = []
    soft = QuadraticConstraints(len(free))
    for k in range(1, 32):
        m = 63 - k
        for D in range(10):
            terms = []
            for a in range(5):
                b = D - a
                if 0 <= b < 5:
                    terms.append((pos[64 * (9 - 2 * a) + k], pos[64 * (9 - 2 * b) + m], s(2 * a) * s(2 * b)))
                b = D - 1 - a
                if 0 <= b < 5:
                    terms.append((pos[64 * (8 - 2 * a) + k], pos[64 * (8 - 2 * b) + m],
                                  -s(2 * a + 1) * s(2 * b + 1)))
            if D == 2:
                pair_terms.append(terms)  # the gain: exact
            else:
                soft.add(terms)  # the rest: weighted, the weights raised where a term exceeds the bound
    soft.freeze()

    n = np.arange(640)
    U = stopband_factor(640, ROS_CUTOFF * np.pi / 64)
    V = np.diag(ROS_LOBE_WEIGHT * np.exp(-0.5 * ((n - ROS_LOBE_CENTRE) / ROS_LOBE_WIDTH) ** 2))
    A_full = np.vstack([U, V])
    A = A_full[:, free]
    b = -A_full[:, fixed] @ fixed_values

    held = set()
    x = start[free]
    weight = np.full(soft.m, ROS_ALIAS_WEIGHT)
    for round_ in range(60):
        cons = QuadraticConstraints(len(free))
        for terms in pair_terms:
            cons.add(terms, const=-1.0)
        cons.add((), {pos[ROS_PEAK[0]]: 1.0}, -ROS_PEAK[1])
        cons.add((), {pos[ROS_MIN[0]]: 1.0}, -ROS_MIN[1])
        cons.add((), {j: 1.0 for j in range(len(free))}, -(ROS_SUM - fixed_values.sum()))
        for h in sorted(held):
            level = ROS_PEAK[1] - ROS_HOLD if h > 0 else ROS_MIN[1] + ROS_HOLD
            cons.add((), {pos[abs(h)]: 1.0}, -level)
        cons.freeze()
        x = minimise_on_manifold(A, b, cons, x, soft=soft, weight=weight)
        w = np.zeros(640)
        w[free] = x
        w[fixed] = fixed_values
        over = [j for j in free if j != ROS_PEAK[0] and j not in held and w[j] > ROS_PEAK[1] - ROS_HOLD + 1e-12]
        under = [j for j in free if j != ROS_MIN[0] and -j not in held and w[j] < ROS_MIN[1] + ROS_HOLD - 1e-12]
        sv, _ = soft.value_jacobian(x)
        loud = np.abs(sv) > ROS_ALIAS_BOUND
        log('  captured design round %d: %d above the peak, %d below the minimum, %d terms above %.0e'
            % (round_, len(over), len(under), loud.sum(), ROS_ALIAS_BOUND))
        if not over and not under and not loud.any():
            break
        if over:
            held.add(max(over, key=lambda j: w[j]))
        if under:
            held.add(-min(under, key=lambda j: w[j]))
        weight[loud] *= np.minimum(4.0, 1.5 * (np.abs(sv[loud]) / ROS_ALIAS_BOUND) ** 2)
    return finish_rosella_window(w, set(fixed.tolist()))


def finish_rosella_window(w, fixed):
    """Round to float32 and keep the float32 sum at the given value."""
    w32 = f32(w)
    w32[ROS_PEAK[0]] = f32(ROS_PEAK[1])
    w32[ROS_MIN[0]] = f32(ROS_MIN[1])
    target = ROS_SUM
    movable = [n for n in np.argsort(-np.abs(w32))
               if n not in fixed and n not in (ROS_PEAK[0], ROS_MIN[0]) and abs(w32[n]) < 0.5]
    for n in movable:
        err = w32.sum() - target
        if abs(err) <= 2e-7:
            break
        step = np.spacing(np.float32(w32[n]))
        if abs(err) >= 0.5 * step:
            w32[n] = float(np.float32(w32[n] - np.sign(err) * step))
    return w32


def rosella_rotation():
    k = np.arange(64)
    r = np.exp(-1j * np.pi * (k + 0.5) / 128)
    return f32(r.real) + 1j * f32(r.imag)


def rosella_hybrid():
    return np.array([[complex(*f32(t)) for t in h] for h in ROS_HYBRID])


# ---------------------------------------------------------------------------
# Proofs
# ---------------------------------------------------------------------------


def impulse_check(run, latency, slots):
    """Feed a unit impulse at each of the 64 positions of slot 0 (one channel each)."""
    x = np.zeros((slots, 64, 64))
    for c in range(64):
        x[0, c, c] = 1.0
    y = run(x).transpose(1, 0, 2).reshape(64, -1)
    worst_peak, worst_other = 0.0, 0.0
    for c in range(64):
        r = y[c].copy()
        peak = r[c + latency]
        worst_peak = max(worst_peak, abs(peak - 1))
        r[c + latency] = 0
        worst_other = max(worst_other, np.abs(r).max())
    return worst_peak, worst_other


def prove(pub, ros, log=print):
    kernels = ref.Kernels(**pub)
    tables = ref.RosellaTables(ros['prototype'], ros['rotation'], ros['hybrid'])
    results = []

    def public_qmf(x):
        fb = ref.PublicFilterbank(kernels, 64)
        return fb.synthesize_qmf(fb.analyze_qmf(x))

    def public_all(x):
        fb = ref.PublicFilterbank(kernels, 64)
        return fb.synthesize_qmf(fb.synthesize_hybrid(fb.analyze_hybrid(fb.analyze_qmf(x))))

    def rosella_qmf(x):
        fb = ref.RosellaFilterbank(tables, 64)
        return fb.synthesize_qmf(fb.analyze_qmf(x))

    def rosella_all(x):
        fb = ref.RosellaFilterbank(tables, 64)
        return fb.synthesize_qmf(fb.synthesize_hybrid(fb.analyze_hybrid(fb.analyze_qmf(x))))

    for name, run, latency, slots in (('public QMF', public_qmf, 577, 24), ('public QMF + hybrid', public_all, 961, 36),
                                      ('captured QMF', rosella_qmf, 256, 24),
                                      ('captured QMF + hybrid', rosella_all, 448, 36)):
        peak, other = impulse_check(run, latency, slots)
        ok = peak <= 1e-5 and other < 1e-3
        results.append((name, latency, peak, other, ok))
        log('  %-22s delay %3d: |peak - 1| <= %.2e, other samples <= %.2e  %s'
            % (name, latency, peak, other, 'ok' if ok else 'FAILED'))
    return all(r[4] for r in results)


def structure_rules(pub, ros):
    """The structure the tables must have; returns a list of (rule, holds)."""
    k = pub['hybrid_analysis_low_kernel']
    rules = []
    nonzero_pairs = {(b, o) for b, bands in HYBRID_SPLIT.items() for o, _ in bands}
    zero_ok = all(np.all(k[b, :, :, o, :] == 0) for b in range(3) for o in range(16) if (b, o) not in nonzero_pairs)
    rules.append(('hybrid kernel zero outside the (QMF band, hybrid band) pairs', zero_ok))
    centre_ok = True
    for b, bands in HYBRID_SPLIT.items():
        for o, conj in bands:
            c = 0.125 if b == 0 else 0.25
            centre_ok &= k[b, 0, 6, o, 0] == c and k[b, 1, 6, o, 1] == (-c if conj else c)
            centre_ok &= k[b, 0, 6, o, 1] == 0 and k[b, 1, 6, o, 0] == 0
    rules.append(('hybrid centre taps 0.125 / 0.25 (-0.125 imag-imag for hybrid bands 1, 3)', bool(centre_ok)))
    basis = pub['qmf_synthesis_basis']
    mag = np.hypot(basis[:, :, 0::2], basis[:, :, 1::2])
    rules.append(('basis phases 0, 1: pair magnitudes 0.125', bool(np.abs(mag[:, :2] - 0.125).max() < 1e-15)))
    lo, hi = PUB_BASIS_PHASE23_RANGE
    rules.append(('basis phases 2, 3: pair magnitudes within [0.0012, 0.331]',
                  bool(mag[:, 2:].min() >= lo and mag[:, 2:].max() <= hi)))
    taps = pub['qmf_synthesis_taps']
    rules.append(('taps phases 2, 3 zero', bool(np.all(taps[:, :, 2:] == 0))))
    alt = all(taps[n, i, 0 if i % 2 == 0 else 1] == 0 for n in range(64) for i in range(10))
    rules.append(('taps: one of phases 0, 1 per slot, alternating', alt))
    rules.append(('taps: history slot 0 of sample 0 zero', taps[0, 0].max() == 0 and taps[0, 0].min() == 0))
    return rules


def differences(pub, ros):
    """Rows of (what, count, largest |ours - given|, note)."""
    rows = []
    coef = pub['qmf_analysis_coefficients']
    rows.append(('qmf_analysis_coefficients row 0', 10, np.abs(coef[0] - f32(PUB_ANALYSIS_ROW0)).max(), ''))
    rows.append(('qmf_analysis_coefficients row 63', 10, np.abs(coef[63] - f32(PUB_ANALYSIS_ROW63)).max(), ''))
    rows.append(('qmf_analysis_coefficients |max| <= 0.00667', 1, max(0.0, np.abs(coef).max() - PUB_ANALYSIS_LIMIT),
                 'largest %.9g' % np.abs(coef).max()))
    kernel = pub['hybrid_analysis_low_kernel']
    given = f32(PUB_HYBRID0)
    rows.append(('hybrid kernel band 0 / hybrid 0 real-input taps', 26,
                 np.abs(kernel[0, 0, :, 0, :] - given).max(), ''))
    basis = pub['qmf_synthesis_basis']
    rows.append(('qmf_synthesis_basis sample 0 phase 0 first 4', 4,
                 np.abs(basis[0, 0, :4] - PUB_BASIS_N0_PHASE0).max(), ''))
    rows.append(('qmf_synthesis_basis sample 0 phase 2 first 4', 4,
                 np.abs(basis[0, 2, :4] - PUB_BASIS_N0_PHASE2).max(), 'unused phase, not matched'))
    mag = np.hypot(basis[:, 2:, 0::2], basis[:, 2:, 1::2])
    rows.append(('qmf_synthesis_basis phases 2, 3 magnitude range', 2,
                 max(abs(mag.min() - PUB_BASIS_PHASE23_RANGE[0]), abs(mag.max() - PUB_BASIS_PHASE23_RANGE[1])),
                 'ours %.4g .. %.4g' % (mag.min(), mag.max())))
    taps = pub['qmf_synthesis_taps']
    d = max(abs(taps[0, i, l] - v) for i, (l, v) in PUB_TAPS_N0.items())
    rows.append(('qmf_synthesis_taps sample 0 slots 1..9', 9, d, ''))
    both = [(n, i) for n in range(64) for i in range(10) if taps[n, i, 0] != 0 and taps[n, i, 1] != 0]
    rows.append(('qmf_synthesis_taps both phases at slots 4, 5 of samples 31, 33', 4, np.nan,
                 'not reproduced: one phase per slot everywhere (%d slots carry both)' % len(both)))
    P = ros['prototype']
    rows.append(('kPrototype row 0', 10, np.abs(P[0] - f32(ROS_ROW0)).max(), ''))
    rows.append(('kPrototype row 63', 10, np.abs(P[63] - f32(ROS_ROW63)).max(), ''))
    w = P.T.reshape(-1)
    rows.append(('kPrototype maximum 0.9394121 at n = 465', 1, abs(w.max() - f32(ROS_PEAK[1])),
                 'at n = %d' % w.argmax()))
    rows.append(('kPrototype minimum -0.1518832 at n = 340', 1, abs(w.min() - f32(ROS_MIN[1])),
                 'at n = %d' % w.argmin()))
    rows.append(('kPrototype sum 90.596477', 1, abs(w.sum() - ROS_SUM), 'sum %.9g' % w.sum()))
    rows.append(('kHybrid (44 values)', 44, np.abs(ros['hybrid'] - rosella_hybrid()).max(), ''))
    return rows


def differences_text(rows, rules, proofs):
    lines = ['%-62s %5s  %-9s  %s' % ('given', 'count', 'max |diff|', 'note')]
    for what, count, diff, note in rows:
        lines.append('%-62s %5d  %-9s  %s' % (what, count, '-' if np.isnan(diff) else '%.2e' % diff, note))
    for rule, holds in rules:
        lines.append('%-62s %5s  %-9s  %s' % (rule, '', 'holds' if holds else 'BROKEN', ''))
    lines.extend(proofs)
    return '\n'.join(lines)


# ---------------------------------------------------------------------------
# C++ output
# ---------------------------------------------------------------------------


def literal_f32(v):
    """Shortest decimal that reads back as the same float32."""
    v = np.float32(v)
    if v != 0 and abs(v) < 1e-3:
        return np.format_float_scientific(v, unique=True, trim='0') + 'f'
    return np.format_float_positional(v, unique=True, trim='0') + 'f'


def literal_f64(v):
    """Shortest decimal that reads back as the same double (at most 17 digits)."""
    return repr(float(v))


def array_lines(values, fmt, per_line):
    items = [fmt(v) for v in values]
    lines = []
    for i in range(0, len(items), per_line):
        lines.append('    ' + ', '.join(items[i:i + per_line]) + ',')
    return lines


def write_file(path, text):
    with open(path, 'w', encoding='utf-8') as f:
        f.write(text)


KERNEL_HEADER = """// Built-in filterbank kernel tables: the six tables of the 64-band QMF bank
// with its 77-band hybrid stage, as compiled into the library.  The values are
// designed and written by tests/tools/gen_filterbank_tables.py (edit the
// generator, not the data file).
#pragma once

#include <cstdint>

namespace kyr::hrtf {

// Analysis window, [sample position 0..63 within a slot][history slot 0..9].
extern const float qmf_analysis_coefficients[640];

// Hybrid split of QMF bands 0..2, [QMF band 0..2][input part: 0 real,
// 1 imaginary][tap 0..12, tap 0 the current slot][hybrid band 0..15]
// [output part: 0 real, 1 imaginary].
extern const float hybrid_analysis_low_kernel[2496];

// 154 synthesis entries of (hybrid band, hybrid part, QMF band, QMF part).
extern const std::int16_t hybrid_synthesis_indices[616];

// The weight of each synthesis entry.
extern const float hybrid_synthesis_values[154];

// [output sample 0..63][phase 0..3][input value 0..127: the 64 QMF bands as
// (real, imaginary) pairs].
extern const double qmf_synthesis_basis[32768];

// [output sample 0..63][history slot 0..9][phase 0..3].
extern const double qmf_synthesis_taps[2560];

}  // namespace kyr::hrtf
"""

KERNEL_SOURCE_HEAD = """// Built-in filterbank kernel tables.  Generated by
// tests/tools/gen_filterbank_tables.py (edit the generator, not this file);
// its header tells the design in full.  In short: the analysis window is a
// 639-tap symmetric prototype q (centre at 320, q(0) = 0) scaled by 1/128 and
// sign-folded per history slot.  Every 64th sample of q forms one polyphase
// residue; residues 0, 1 and 63 carry the reference values, every other one
// has unit gain exactly and its free values minimise the stopband energy
// above 1.25 band spacings together with its aliasing terms (all below
// 4e-4).  The synthesis basis holds the real-part (phases 0, 1) and
// imaginary-part (phases 2, 3) projections of output positions n + 64 and n,
// each pair of magnitude 0.125; the taps are 16 q with the modulation sign,
// on the one phase each history slot reads.  Analysis followed by synthesis
// delays by 577 samples.  The hybrid kernel splits QMF band 0 into eight and
// bands 1 and 2 into four sub-bands by 13-tap modulated filters centred on
// tap 6 (six slots); the synthesis map adds each hybrid band back into its
// QMF band.
#include "hrtf/kernel_tables_data.h"

namespace kyr::hrtf {

"""

ROSELLA_HEADER = """// Constant tables of the captured low-delay filterbank.  The values are
// designed and written by tests/tools/gen_filterbank_tables.py (edit the
// generator, not the data file).
#pragma once

namespace kyr::hrtf::rosella_filterbank_tables {

// Prototype window, [row k 0..63][column i 0..9] (index 10 k + i); the window
// read as w(n) = kPrototype[10 (n mod 64) + n div 64].  Single-precision values.
extern const double kPrototype[640];

// exp(-i pi (k + 1/2) / 128) for k = 0..63 as (real, imaginary) pairs, each
// part rounded to single precision.
extern const double kRotation[128];

// Two complex 11-tap filters, h0 for QMF band 0 and h1 for QMF bands 1 and 2:
// [filter 0..1][tap 0..10][0 real, 1 imaginary].
extern const double kHybrid[44];

}  // namespace kyr::hrtf::rosella_filterbank_tables
"""

ROSELLA_SOURCE_HEAD = """// Constant tables of the captured low-delay filterbank.  Generated by
// tests/tools/gen_filterbank_tables.py (edit the generator, not this file);
// its header tells the design in full.  In short: per sample k of a slot the
// analysis and synthesis reduce to a two-channel condition on prototype rows
// k and 63 - k.  Rows 0 and 63 carry the reference rows (scaled by 1.0000051
// so that their gain is exactly 1); the other 31 row pairs have unit gain at
// a delay of 256 samples exactly, aliasing terms below 4e-4, and free values
// that minimise the stopband energy of the window above 1.0646 band
// spacings plus a weighted energy around its side lobe, with the window
// summing to 90.596477, peaking at 0.9394121 (n = 465) and dipping to
// -0.1518832 (n = 340).  Values rounded to single precision.  kRotation and
// kHybrid are the reference values.
#include "hrtf/rosella_filterbank_data.h"

namespace kyr::hrtf::rosella_filterbank_tables {

"""


def write_cpp(out, pub, ros):
    hrtf = os.path.join(out, 'hrtf')
    write_file(os.path.join(hrtf, 'kernel_tables_data.h'), KERNEL_HEADER)
    body = [KERNEL_SOURCE_HEAD.rstrip('\n'), '', '// clang-format off']

    def table(decl, values, fmt, per_line):
        body.append(decl + ' = {')
        body.extend(array_lines(values, fmt, per_line))
        body.append('};')
        body.append('')

    table('const float qmf_analysis_coefficients[640]', pub['qmf_analysis_coefficients'].reshape(-1), literal_f32, 5)
    table('const float hybrid_analysis_low_kernel[2496]', pub['hybrid_analysis_low_kernel'].reshape(-1),
          literal_f32, 8)
    table('const std::int16_t hybrid_synthesis_indices[616]', pub['hybrid_synthesis_indices'].reshape(-1),
          lambda v: str(int(v)), 16)
    table('const float hybrid_synthesis_values[154]', pub['hybrid_synthesis_values'], literal_f32, 14)
    table('const double qmf_synthesis_basis[32768]', pub['qmf_synthesis_basis'].reshape(-1), literal_f64, 4)
    table('const double qmf_synthesis_taps[2560]', pub['qmf_synthesis_taps'].reshape(-1), literal_f64, 4)
    body[-1:] = ['// clang-format on', '', '}  // namespace kyr::hrtf', '']
    write_file(os.path.join(hrtf, 'kernel_tables_data.cpp'), '\n'.join(body))

    write_file(os.path.join(hrtf, 'rosella_filterbank_data.h'), ROSELLA_HEADER)
    body = [ROSELLA_SOURCE_HEAD.rstrip('\n'), '', '// clang-format off']
    table('const double kPrototype[640]', ros['prototype'].reshape(-1), literal_f64, 5)
    rot = np.stack([ros['rotation'].real, ros['rotation'].imag], 1).reshape(-1)
    table('const double kRotation[128]', rot, literal_f64, 4)
    hyb = np.stack([ros['hybrid'].real, ros['hybrid'].imag], 2).reshape(-1)
    table('const double kHybrid[44]', hyb, literal_f64, 4)
    body[-1:] = ['// clang-format on', '', '}  // namespace kyr::hrtf::rosella_filterbank_tables', '']
    write_file(os.path.join(hrtf, 'rosella_filterbank_data.cpp'), '\n'.join(body))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.abspath(os.path.join(here, '..', '..'))
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--out', default=repo, help='repository root (hrtf/ is written there)')
    parser.add_argument('--data', default=os.environ.get('KYR_DATA_DIR', os.path.join(repo, '..', 'shared', 'data')))
    args = parser.parse_args()

    t0 = time.time()
    print('public prototype ...', flush=True)
    q = design_public_prototype(args.data)
    pub = public_tables(q)
    print('captured prototype ...', flush=True)
    w = design_rosella_prototype(log=lambda s: print(s, flush=True))
    ros = dict(prototype=w.reshape(10, 64).T.copy(), rotation=rosella_rotation(), hybrid=rosella_hybrid())
    print('impulse reconstruction (all 64 positions of a slot):', flush=True)
    proofs = []
    ok = prove(pub, ros, log=lambda s: (print(s, flush=True), proofs.append(s)))
    rules = structure_rules(pub, ros)
    text = differences_text(differences(pub, ros), rules, proofs)
    print(text)
    if not ok or not all(h for _, h in rules):
        sys.exit('requirements not met; nothing written')
    write_cpp(args.out, pub, ros)
    print('written in %.0f s' % (time.time() - t0))


if __name__ == '__main__':
    main()
