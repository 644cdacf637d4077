#!/usr/bin/python3
"""Generates oamd/isf_matrices.cpp: the six ISF basis matrices.

Usage: /usr/bin/python3 tests/tools/gen_isf_matrices.py > oamd/isf_matrices.cpp

How the values are made
-----------------------
Room coordinates: x 0 left .. 1 right, y 0 front .. 1 back, floor layer z 0,
top layer z 1.  Every matrix row is one ISF object, every column one virtual
speaker of one speaker arrangement; a paired column holds the weight of the
LEFT speaker of a left/right pair (the right speaker reads the column through
the mirrored object of the secondary row map), a single column the weight of a
centre speaker.

ISF objects.  The four count groups of a configuration are rings:
  group 0  middle ring: n points equally spaced along the floor perimeter,
           starting at the front centre and going left;
  group 1  upper ring: the same on the top layer, along the square that the
           standard top speakers span (x, y in 0.242 .. 0.758);
  group 2  lower ring: like the middle ring (it folds onto the floor only);
  group 3  zenith: the centre of the top layer.
A ring of one upper object is the zenith as well, so configuration 0 row 3 and
configuration 5 row 29 are the same row.  Each ring object stands for its
share (1/n) of its ring: its weights are the amplitude average of a
constant-power pairwise pan over 256 points of that arc.  Weights of one ring
are scaled so that the ring's mean power on 7.1.4 (the 0 dB reference of the
ISF compensation) is 1.

Arrangements (column groups):
  floor_a     the front wall between the front corners: key 0 {L}, 1 {C, L},
              2 {Lc, L}, 3 {C, Lc, L}, 4 {three pairs}, 5 {C, three pairs};
              only points on the front wall are panned here.
  floor_b     the side walls and the back wall, from the front corner pair
              backwards: key 0 {L}, 1 {L, Ls(y 0.5)}, 2 {L, Ls, Lrs},
              3 {L, Lw, Ls, Lrs}, 4..6 more side pairs (the pair at y 0.5
              is always present from key 2 on).  The back wall is panned
              between the last left and right pairs.  With a true side pair
              (keys 2 and up) the front corners take no side content: points
              ahead of the first side pair go to that pair, so columns 18,
              21, 25, 30 and 36 are zero.
  height      the back wall row that adds speakers between the rear corners:
              key 0 adds none, so its one column (43) is zero; keys 1 to 5
              hold the change against panning straight between the corners
              (the corner pair's column may be negative).  No layout uses
              keys 1 to 5.
  additional  overhead pairs at x 0.242 (y-rows listed front to back):
              key 1 {0.5}, 2 {0.242, 0.758}, 3 {0.242, 0.5, 0.758},
              4 {0 (front wall), 0.242, 0.5, 0.758},
              5 {0.242, 0.371, 0.5, 0.629, 0.758}; only upper ring objects and
              the zenith have weights here (pan in y between rows, in x
              within the row).

Upper ring objects fold onto the floor arrangements through their direction
from the room centre (the same perimeter coordinate on the floor square).
The zenith folds onto the floor pair nearest the room's middle (y 0.5):
L/R for floor_b key 0, Ls/Rs for all others (0.606383 and 0.611859, the
values carried over as given); on the overhead arrangements it spreads with
equal power over the rows within the standard top square (the front-wall row
of key 4 gets nothing), which makes it 21 non-zero columns in all.

Finally the values carried over as given are set exactly (configuration 0
row 0 columns 0 to 3, the zenith row's floor values) and every value is
rounded to 6 significant digits.
"""

import math
import sys

COLS = 73
PAIRED_SINGLE = {1, 5, 11, 45, 50, 57}
CONFIG_COUNTS = [(3, 1, 0, 0), (5, 3, 0, 0), (7, 3, 0, 0), (9, 5, 0, 0), (7, 5, 3, 0), (15, 9, 5, 1)]
TOP_LO, TOP_HI = 7928 / 32768, 24840 / 32768
LW_Y = 5285 / 32768
SAMPLES = 256

# floor_a: (first column, [(kind, x)]) kind 'c' centre (x 0.5) or 'p' left speaker of a pair.
FLOOR_A = {
    0: (0, [('p', 0.0)]),
    1: (1, [('c', 0.5), ('p', 0.0)]),
    2: (3, [('p', 0.25), ('p', 0.0)]),
    3: (5, [('c', 0.5), ('p', 0.25), ('p', 0.0)]),
    4: (8, [('p', 1 / 3), ('p', 1 / 6), ('p', 0.0)]),
    5: (11, [('c', 0.5), ('p', 1 / 3), ('p', 1 / 6), ('p', 0.0)]),
}
# floor_b: (first column, left-side y positions front to back)
FLOOR_B = {
    0: (15, [0.0]),
    1: (16, [0.0, 0.5]),
    2: (18, [0.0, 0.5, 1.0]),
    3: (21, [0.0, LW_Y, 0.5, 1.0]),
    4: (25, [0.0, LW_Y, 0.5, 0.75, 1.0]),
    5: (30, [0.0, LW_Y, 1 / 3, 0.5, 0.75, 1.0]),
    6: (36, [0.0, 0.1, 0.2, 1 / 3, 0.5, 0.75, 1.0]),
}
# height (back wall row): (first column, [(kind, x)]) starting with the rear corner pair.
HEIGHT = {
    0: (43, [('p', 0.0)]),
    1: (44, [('p', 0.0), ('c', 0.5)]),
    2: (46, [('p', 0.0), ('p', 0.25)]),
    3: (48, [('p', 0.0), ('p', 0.25), ('c', 0.5)]),
    4: (51, [('p', 0.0), ('p', 1 / 6), ('p', 1 / 3)]),
    5: (54, [('p', 0.0), ('p', 1 / 6), ('p', 1 / 3), ('c', 0.5)]),
}
# additional: (first column, row y positions front to back)
ADDITIONAL = {
    1: (58, [0.5]),
    2: (59, [TOP_LO, TOP_HI]),
    3: (61, [TOP_LO, 0.5, TOP_HI]),
    4: (64, [0.0, TOP_LO, 0.5, TOP_HI]),
    5: (68, [TOP_LO, 0.371, 0.5, 0.629, TOP_HI]),
}

ZENITH_FLOOR = {15: 0.606383, 17: 0.611859, 19: 0.611859, 23: 0.611859, 27: 0.611859, 33: 0.611859,
                40: 0.611859}
GIVEN_ROW0 = {0: 0.806554, 1: 0.551797, 2: 0.606975, 3: 0.395383}


def pan_pair(v, a, b):
    """Constant-power pan of v between a < b: (gain at a, gain at b)."""
    t = (v - a) / (b - a)
    ang = t * math.pi / 2
    return math.cos(ang), math.sin(ang)


def pan_line(v, positions):
    """Pairwise pan along sorted positions; clamps outside. Returns gains."""
    g = [0.0] * len(positions)
    if v <= positions[0]:
        g[0] = 1.0
        return g
    if v >= positions[-1]:
        g[-1] = 1.0
        return g
    for i in range(1, len(positions)):
        if positions[i - 1] <= v <= positions[i]:
            lo, hi = pan_pair(v, positions[i - 1], positions[i])
            g[i - 1], g[i] = lo, hi
            return g
    return g


def perimeter_point(u):
    """u in [0, 4): front centre, going left round the unit square."""
    u %= 4.0
    if u < 0.5:
        return 0.5 - u, 0.0
    if u < 1.5:
        return 0.0, u - 0.5
    if u < 2.5:
        return u - 1.5, 1.0
    if u < 3.5:
        return 1.0, 3.5 - u
    return 4.5 - u, 0.0


def row_speakers(entries):
    """Expand [(kind, x)] into a sorted list of (x, column offset, is_left)."""
    out = []
    for off, (kind, x) in enumerate(entries):
        if kind == 'c':
            out.append((0.5, off, True))
        else:
            out.append((x, off, True))
            out.append((1.0 - x, off, False))
    out.sort()
    return out


def floor_a_gains(key, x):
    first, entries = FLOOR_A[key]
    spk = row_speakers(entries)
    g = pan_line(x, [s[0] for s in spk])
    res = {}
    for gain, (_, off, left) in zip(g, spk):
        if left:
            res[first + off] = res.get(first + off, 0.0) + gain
    return res


def floor_b_gains(key, q):
    """q: 0..3 along left wall (y), back wall (1 + x), right wall (3 - y)."""
    first, ys = FLOOR_B[key]
    if key >= 2:
        ys_used = list(enumerate(ys))[1:]
    else:
        ys_used = list(enumerate(ys))
    spk = [(y, off, True) for off, y in ys_used] + [(3.0 - y, off, False) for off, y in ys_used]
    spk.sort()
    g = pan_line(q, [s[0] for s in spk])
    res = {}
    for gain, (_, off, left) in zip(g, spk):
        if left:
            res[first + off] = res.get(first + off, 0.0) + gain
    return res


def height_gains(key, x):
    """Change against a straight pan between the rear corners, for a back-wall point."""
    first, entries = HEIGHT[key]
    if key == 0:
        return {}
    spk = row_speakers(entries)
    g = pan_line(x, [s[0] for s in spk])
    res = {}
    for gain, (_, off, left) in zip(g, spk):
        if left:
            res[first + off] = res.get(first + off, 0.0) + gain
    base = pan_line(x, [0.0, 1.0])[0]
    res[first] = res.get(first, 0.0) - base
    return res


def floor_gains(u):
    """All floor arrangement columns for one perimeter point."""
    x, y = perimeter_point(u)
    res = {}
    if y == 0.0:
        for key in FLOOR_A:
            res.update(floor_a_gains(key, x))
        return res
    if x == 0.0:
        q = y
    elif y == 1.0:
        q = 1.0 + x
        for key in HEIGHT:
            for c, v in height_gains(key, x).items():
                res[c] = res.get(c, 0.0) + v
    else:
        q = 3.0 - y
    for key in FLOOR_B:
        for c, v in floor_b_gains(key, q).items():
            res[c] = res.get(c, 0.0) + v
    return res


def top_gains(x, y):
    res = {}
    for key, (first, rows) in ADDITIONAL.items():
        gy = pan_line(y, rows)
        gl, _ = pan_pair(min(max(x, TOP_LO), TOP_HI), TOP_LO, TOP_HI)
        for off, g in enumerate(gy):
            if g != 0.0:
                res[first + off] = res.get(first + off, 0.0) + g * gl
    return res


def ring_row(n, i, upper):
    """Unscaled row of object i of a ring of n (n >= 2 for upper rings)."""
    row = [0.0] * COLS
    width = 4.0 / n
    centre = 4.0 * i / n
    for k in range(SAMPLES):
        u = centre - width / 2 + width * (k + 0.5) / SAMPLES
        for c, v in floor_gains(u).items():
            row[c] += v / SAMPLES
        if upper:
            fx, fy = perimeter_point(u)
            tx = 0.5 + (fx - 0.5) * (TOP_HI - TOP_LO)
            ty = 0.5 + (fy - 0.5) * (TOP_HI - TOP_LO)
            for c, v in top_gains(tx, ty).items():
                row[c] += v / SAMPLES
    return row


def zenith_row():
    row = [0.0] * COLS
    for c, v in ZENITH_FLOOR.items():
        row[c] = v
    for key, (first, rows) in ADDITIONAL.items():
        inside = [off for off, y in enumerate(rows) if TOP_LO <= y <= TOP_HI]
        g = 1.0 / math.sqrt(2 * len(inside))
        for off in inside:
            row[first + off] = g
    return row


def ring_rows(n, upper):
    if upper and n == 1:
        return [zenith_row()]
    rows = [ring_row(n, i, upper) for i in range(n)]
    # Power of object i and its mirror, both sides: use the mirror for the right side.
    total = 0.0
    for i, row in enumerate(rows):
        mirror = rows[(n - i) % n]
        p = 0.0
        cols = [1, 2, 18, 19, 20, 43] if not upper else [59, 60]
        for c in cols:
            p += row[c] ** 2
            if c not in PAIRED_SINGLE:
                p += mirror[c] ** 2
        total += p
    scale = 1.0 / math.sqrt(total / n) if total > 0 else 1.0
    return [[v * scale for v in row] for row in rows]


def config_rows(counts):
    rows = []
    rows += ring_rows(counts[0], False)
    if counts[1]:
        rows += ring_rows(counts[1], True)
    if counts[2]:
        rows += ring_rows(counts[2], False)
    if counts[3]:
        rows += [zenith_row()]
    return rows


def fmt(v):
    if v == 0.0 or abs(v) < 5e-7:
        return "0.0f"
    s = "%.6g" % v
    if "e" not in s and "." not in s:
        s += ".0"
    return s + "f"


def main():
    out = sys.stdout
    out.write("// The six ISF basis matrices: 4, 8, 10, 14, 15 and 30 rows of 73 floats.\n")
    out.write("// Generated by tests/tools/gen_isf_matrices.py (edit the generator, not\n")
    out.write("// this file); its header tells the design in full.  In short: each row is\n")
    out.write("// an ISF object of a ring (middle, upper, lower) or the zenith, each column\n")
    out.write("// a virtual speaker of one arrangement (front row, side and back walls,\n")
    out.write("// back row, overhead rows; a paired column is the left speaker of a pair).\n")
    out.write("// A weight is the amplitude average of a constant-power pairwise pan over\n")
    out.write("// the object's share of its ring, scaled so that each ring has unit mean\n")
    out.write("// power on 7.1.4.  The zenith row and configuration 0 row 0 columns 0 to 3\n")
    out.write("// hold fixed values; all values are rounded to 6 significant digits.\n")
    out.write('#include "oamd/oamd_params.h"\n\nnamespace kyr::oamd::isf_tables {\n')
    for idx, counts in enumerate(CONFIG_COUNTS):
        rows = config_rows(counts)
        if idx == 0:
            for c, v in GIVEN_ROW0.items():
                rows[0][c] = v
        assert len(rows) == sum(counts)
        for row in rows:
            row[43] = 0.0
        marker = "// clang-format off\n" if idx == 0 else ""
        out.write("\n%sconst float kConfig%dMatrix[%d * kIsfColumns] = {\n" % (marker, idx, len(rows)))
        for r, row in enumerate(rows):
            out.write("    // row %d\n" % r)
            vals = [fmt(v) for v in row]
            for k in range(0, COLS, 8):
                out.write("    " + ", ".join(vals[k:k + 8]) + ",\n")
        out.write("};\n")
    out.write("// clang-format on\n\n}  // namespace kyr::oamd::isf_tables\n")


if __name__ == "__main__":
    main()
