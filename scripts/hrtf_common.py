"""Shared pieces of the HRTF data tools: the nominal hybrid band centres,
real spherical harmonics, and an analytic rigid-sphere head model.

Directions use the renderer's frame: x to the right, y to the front, z up.
An azimuth counts counter-clockwise from the front towards the left (so it
equals the SOFA azimuth), an elevation upwards from the horizontal plane.
"""
import math

import numpy as np
from scipy import special

SAMPLE_RATE = 48000.0
SPEED_OF_SOUND = 343.0
HEAD_RADIUS_M = 0.0875
SH_ORDER = 5
SH_TERMS = (SH_ORDER + 1) ** 2  # 36

# QMF band of each of the 16 low hybrid bands (hybrid bands 16..76 are QMF
# bands 3..63).
_LOW_HYBRID_QMF = {0: [0, 1, 2, 3, 4, 6, 7, 9], 1: [5, 8, 10, 12], 2: [11, 13, 14, 15]}


def hybrid_band_centres():
    """Nominal centre frequency (Hz) of each of the 77 hybrid bands.

    A 64-band QMF bank at 48 kHz gives band q the range [375 q, 375 (q + 1)]
    Hz; hybrid bands 16..76 are QMF bands 3..63 and sit at the middle of their
    band.  The 16 low hybrid bands split QMF band 0 into 8 and bands 1 and 2
    into 4 each; each gets the middle of an equal share of its QMF band, in
    hybrid band order (the split's exact responses belong to the filterbank
    tables, but every hybrid band carries content of its own QMF band only).
    """
    width = SAMPLE_RATE / 128.0  # 375 Hz
    centres = np.zeros(77)
    for qmf, bands in _LOW_HYBRID_QMF.items():
        share = width / len(bands)
        for j, band in enumerate(bands):
            centres[band] = qmf * width + (j + 0.5) * share
    for band in range(16, 77):
        centres[band] = (band - 13 + 0.5) * width
    return centres


def unit_vectors(azimuth_rad, elevation_rad):
    """(N, 3) unit vectors (x right, y front, z up)."""
    az = np.asarray(azimuth_rad, dtype=float)
    el = np.asarray(elevation_rad, dtype=float)
    return np.stack([-np.sin(az) * np.cos(el), np.cos(az) * np.cos(el), np.sin(el)], axis=-1)


def real_sh_matrix(azimuth_rad, elevation_rad, order=SH_ORDER):
    """(N, (order+1)^2) real spherical harmonics in ACN order (i = l^2 + l + m),
    orthonormal on the sphere, with the Condon-Shortley phase (it comes with
    scipy's associated Legendre functions)."""
    az = np.asarray(azimuth_rad, dtype=float)
    mu = np.sin(np.asarray(elevation_rad, dtype=float))
    out = np.zeros((az.size, (order + 1) ** 2))
    for l in range(order + 1):
        for m in range(-l, l + 1):
            am = abs(m)
            norm = math.sqrt((2 * l + 1) / (4 * math.pi) * math.factorial(l - am) / math.factorial(l + am))
            p = special.lpmv(am, l, mu)
            if m < 0:
                y = math.sqrt(2.0) * norm * p * np.sin(am * az)
            elif m == 0:
                y = norm * p
            else:
                y = math.sqrt(2.0) * norm * p * np.cos(am * az)
            out[:, l * l + l + m] = y
    return out


def fibonacci_directions(count):
    """Nearly uniform directions on the sphere: (azimuth, elevation) arrays."""
    k = np.arange(count) + 0.5
    z = 1.0 - 2.0 * k / count
    az = np.mod(k * math.pi * (3.0 - math.sqrt(5.0)), 2 * math.pi)
    return az, np.arcsin(z)


def ear_axes():
    """Unit vectors of the left and right ear (on the interaural axis)."""
    return np.array([[-1.0, 0.0, 0.0], [1.0, 0.0, 0.0]])


def rigid_sphere_response(directions, freqs, radius=HEAD_RADIUS_M, distance=1.4):
    """Pressure at each ear of a rigid sphere relative to the free-field
    pressure at its centre, for a point source at `distance` metres:
    (N, 2, F) complex, with the delay convention of a DFT (a later arrival has
    a falling phase).  The series is the classical one for a point source
    and a rigid sphere (spherical Hankel functions, Legendre polynomials)."""
    directions = np.asarray(directions, dtype=float)
    freqs = np.asarray(freqs, dtype=float)
    out = np.zeros((directions.shape[0], 2, freqs.size), dtype=complex)
    rho = distance / radius
    for e, ear in enumerate(ear_axes()):
        cos_theta = np.clip(directions @ ear, -1.0, 1.0)
        for b, f in enumerate(freqs):
            mu = 2 * math.pi * max(f, 1.0) * radius / SPEED_OF_SOUND
            terms = int(mu * 1.5 + 25)
            total = np.zeros(directions.shape[0], dtype=complex)
            for m in range(terms):
                # Outgoing waves for the e^{+i w t} convention: h = j - i y.
                h_far = special.spherical_jn(m, mu * rho) - 1j * special.spherical_yn(m, mu * rho)
                dh_ear = special.spherical_jn(m, mu, derivative=True) - 1j * special.spherical_yn(
                    m, mu, derivative=True)
                ratio = h_far / dh_ear
                if not np.isfinite(ratio):
                    break
                total += (2 * m + 1) * special.eval_legendre(m, cos_theta) * ratio
            h = -(rho / mu) * np.exp(1j * mu * rho) * total
            # With e^{+i w t} a later arrival already has a falling phase, as
            # in a DFT.
            out[:, e, b] = h
    return out


def woodworth_delay_s(directions, radius=HEAD_RADIUS_M):
    """Arrival time (s) at each ear relative to the head centre: (N, 2).
    The lit ear hears the wave early by the projection on the ear axis, the
    shadowed ear late by the arc around the sphere."""
    directions = np.asarray(directions, dtype=float)
    out = np.zeros((directions.shape[0], 2))
    for e, ear in enumerate(ear_axes()):
        theta = np.arccos(np.clip(directions @ ear, -1.0, 1.0))
        lit = theta <= math.pi / 2
        out[:, e] = np.where(lit, -np.cos(theta), theta - math.pi / 2) * radius / SPEED_OF_SOUND
    return out
