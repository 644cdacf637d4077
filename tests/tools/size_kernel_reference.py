#!/usr/bin/python3
"""Reference model of the region size tables and the size kernel, written
independently of the C++ code in single precision with numpy.

Input (file named by argv[1]), whitespace separated:
  region <count> <dims> <x y z> * count
         <floor group count> (<member count> <members...>) * n
         <top group count>   (<member count> <members...>) * n
  query <x> <y> <z> <size> <with_height 0|1>     (any number, after a region)
Output: one line per query with the kernel weights.

A fused multiply-add is modelled as a double product and sum rounded once to
float, which may differ from a true single fused operation in the last bit;
the C++ test compares with a tolerance.
"""

import math
import sys

import numpy as np

F = np.float32
FMIN = F(1.17549435e-38)
STEP = F(0.036842104)


def fma(a, b, c):
    return F(float(a) * float(b) + float(c))


def exp2a(x):
    x = F(x)
    n = math.floor(float(x))
    r = F(x - F(n))
    r2 = F(r * r)
    r3 = F(r2 * r)
    p = fma(F(0.686279296875), r, F(1.0))
    p = fma(r2, F(0.25482177734375), p)
    p = fma(r3, F(0.05889892578125), p)
    return F(math.ldexp(float(p), n))


def powa(a, b):
    a = F(a)
    if abs(a) < FMIN:
        return F(0.0)
    m, k = math.frexp(float(a))
    m = F(m)
    poly = fma(-F(m * m), F(1.38623046875), fma(F(4.079345703125), m, F(-2.693115234375)))
    return exp2a(F(F(F(k) + poly) * F(b)))


def window(d, s):
    if s < F(2.5e-5):
        return F(0.0)
    f = F(F(d) * F(0.25))
    if abs(f) > s:
        return F(0.0)
    q = F(f / s)
    q = F(q * q)
    q = F(q * q)
    q = F(F(-q * F(0.6328125)) * F(26.575424))
    return exp2a(q)


def exponent(s):
    return F(6.0) if s <= F(0.125) else fma(-s, F(6.956522), F(6.869565))


def pan(v, a, b):
    t = F(F(v - a) / F(b - a))
    if t <= F(0.5):
        ang = F(F(F(t * F(0.78539819)) * F(0.5)) * F(4.0))
        return F(np.cos(ang)), F(np.sin(ang))
    ang = F(F(F(F(F(1.0) - t) * F(0.78539819)) * F(0.5)) * F(4.0))
    return F(np.sin(ang)), F(np.cos(ang))


def pan_x(pts, groups, x, out):
    for g in groups:
        if not g:
            continue
        if x < pts[g[0]][0]:
            out[g[0]] = F(1.0)
        elif x > pts[g[-1]][0]:
            out[g[-1]] = F(1.0)
        elif len(g) == 1:
            out[g[0]] = F(1.0)
        else:
            for i in range(1, len(g)):
                a, b = pts[g[i - 1]][0], pts[g[i]][0]
                if a < b and a <= x <= b:
                    out[g[i - 1]], out[g[i]] = pan(x, a, b)
                    break


def pan_y(pts, groups, y, out):
    if not groups:
        return
    ys = [pts[g[0]][1] for g in groups]
    if y <= ys[0]:
        for m in groups[0]:
            out[m] = F(1.0)
        return
    if y > ys[-1]:
        for m in groups[-1]:
            out[m] = F(1.0)
        return
    for i in range(1, len(groups)):
        if ys[i - 1] <= y <= ys[i] and ys[i - 1] < ys[i]:
            lo, hi = pan(y, ys[i - 1], ys[i])
            for m in groups[i - 1]:
                out[m] = lo
            for m in groups[i]:
                out[m] = hi
            return


def pan_all(fn, pts, fg, tg, v, dims):
    out = [F(0.0)] * len(pts)
    fn(pts, fg, v, out)
    if dims == 3 and tg:
        top = [F(0.0)] * len(pts)
        fn(pts, tg, v, top)
        out = [F(a + b) for a, b in zip(out, top)]
    return out


def axis_values(samples, first, cols, positions=35):
    vals = np.zeros((positions, 20, cols), dtype=np.float32)
    kk = len(samples)
    for i in range(positions):
        p = F(F(i) / F(positions - 1))
        for j in range(20):
            s = F(F(j) * STEP)
            if s < F(2.5e-5):
                continue
            e = exponent(s)
            for k in range(kk):
                w = window(F(F(k) / F(kk - 1)) - p, s)
                if w == 0:
                    continue
                for c in range(cols):
                    v = F(w * samples[k][first + c])
                    if abs(v) < FMIN:
                        continue
                    vals[i, j, c] = F(vals[i, j, c] + powa(v, e))
    return vals


def norm(v):
    s = F(0.0)
    for x in v:
        s = fma(x, x, s)
    c = F(1e-5)
    if not abs(s) < FMIN:
        r = F(np.sqrt(s))
        c = r if r > F(1e-5) else F(1e-5)
    out = []
    for x in v:
        o = F(x / c)
        out.append(F(0.0) if abs(o) < FMIN else o)
    return out


class Region:
    def __init__(self, pts, dims, fg, tg):
        self.pts, self.dims, self.fg = pts, dims, fg
        self.tg = tg if dims == 3 else []
        self.F = sum(len(g) for g in fg)
        self.T = sum(len(g) for g in self.tg)
        xs = [pan_all(pan_x, pts, fg, self.tg, F(F(k) / F(19.0)), dims) for k in range(20)]
        ys = [pan_all(pan_y, pts, fg, self.tg, F(F(k) / F(19.0)), dims) for k in range(20)]
        self.tab = [(axis_values(xs, 0, self.F), axis_values(xs, self.F, self.T) if self.T else None),
                    (axis_values(ys, 0, self.F), axis_values(ys, self.F, self.T) if self.T else None)]
        if dims == 3:
            self.tab.append(self.z_tables())
        self.edges = self.edge_rows(dims)
        self.edges2 = self.edge_rows(2)

    def edge_rows(self, dims):
        pts, fg, tg = self.pts, self.fg, self.tg
        rows = [pan_all(pan_x, pts, fg, tg, F(0.0), dims), pan_all(pan_x, pts, fg, tg, F(1.0), dims),
                pan_all(pan_y, pts, fg, tg, F(0.0), dims), pan_all(pan_y, pts, fg, tg, F(1.0), dims)]
        rows.append([F(1.0) if (dims == 3 and p[2] >= F(0.5)) else F(0.0) for p in pts])
        return rows

    def z_tables(self):
        fade = []
        for l in range(8):
            u = F(F(l) / F(7.0))
            if u <= 0:
                fade.append((F(1.0), F(0.0)))
            elif u >= F(0.9999695):
                fade.append((F(0.0), F(1.0)))
            else:
                a = F(F(u * F(0.39269909)) * F(4.0))
                fade.append((F(np.cos(a)), F(np.sin(a))))
        res = []
        for spk in (0, self.F):
            vals = np.zeros((4, 20, 1), dtype=np.float32)
            if spk < len(self.pts):
                top = self.pts[spk][2] >= F(0.5)
                for i in range(4):
                    zp = F(F(i) / F(3.0))
                    for j in range(1, 20):
                        s = F(F(j) * STEP)
                        e = exponent(s)
                        for l in range(8):
                            u = F(F(l) / F(7.0))
                            wc = F(window(F(u - zp), s) * F(np.cos(F(F(u * F(0.34147748)) * F(4.0)))))
                            if wc == 0:
                                continue
                            v = F(wc * fade[l][1 if top else 0])
                            if abs(v) < FMIN:
                                continue
                            vals[i, j, 0] = F(vals[i, j, 0] + powa(v, e))
            res.append(vals)
        return tuple(res)

    def kernel(self, pos, s, with_height):
        n = self.F + self.T if with_height else self.F
        axes = self.dims if with_height else (1 if len(self.fg) == 1 else 2)
        e = exponent(s)
        inv = F(0.16666667) if s <= F(0.125) else F(F(1.0) / e)
        ks = []
        for a in range(axes):
            grid, step = (34, F(0.029411765)) if a < 2 else (3, F(0.33333334))
            p = pos[a]
            k = math.floor(float(F(p * F(grid))))
            fp = F(0.0)
            if k > grid:
                i0 = i1 = grid
            else:
                i1 = min(k + 1, grid)
                if k == i1:
                    i0 = i1 = grid
                else:
                    i0 = k
                    fp = max(F(0.0), F(fma(F(-k), step, p) / step))
            m = math.floor(float(F(F(F(s * F(0.71428573)) * F(2.0)) * F(19.0))))
            fs = F(0.0)
            if m > 19:
                j0 = j1 = 19
            else:
                j1 = min(m + 1, 19)
                if m == j1:
                    j0 = j1 = 19
                else:
                    j0 = m
                    fs = max(F(0.0), F(fma(F(-m), STEP, s) / STEP))
            w00 = F(1 - max(fs, fp))
            w10 = F(1 - max(fs, F(1 - fp)))
            w01 = F(1 - max(F(1 - fs), fp))
            w11 = F(1 - max(F(1 - fs), F(1 - fp)))
            tot = F(F(F(w00 + w10) + w01) + w11)
            w00, w10, w01, w11 = F(w00 / tot), F(w10 / tot), F(w01 / tot), F(w11 / tot)
            vals = []
            layers = [(self.tab[a][0], self.F)]
            if with_height:
                layers.append((self.tab[a][1], self.T))
            for tab, count in layers:
                if count == 0:
                    continue
                cols = tab.shape[2]
                for c in range(count):
                    cc = 0 if cols == 1 else c
                    v = fma(w11, tab[i1, j1, cc], fma(w01, tab[i0, j1, cc],
                                                       fma(w00, tab[i0, j0, cc], F(w10 * tab[i1, j0, cc]))))
                    vals.append(v)
            ks.append(vals)
        prod = [F(1.0)] * n
        for a in range(axes):
            prod = [F(x * y) for x, y in zip(prod, ks[a])]
        n1 = norm(prod)
        if axes == 1:
            return [F(0.0) if abs(v) < FMIN else powa(v, inv) for v in n1]
        rows = self.edges if axes == 3 else self.edges2
        order = [(4, 2, 1), (0, 0, 0), (1, 0, 1), (2, 1, 0), (3, 1, 1)]
        b = []
        for r, ax, side in order:
            h = F(0.0)
            if s >= F(2.5e-5):
                h = window(F(F(side) - pos[ax]), s)
                if h != 0 and (math.frexp(float(h))[1] < -31):
                    h = F(0.0)
                if ax == 2:
                    h = F(h * F(np.cos(F(F(F(side) * F(0.34147748)) * F(4.0)))))
            row = (rows[r] + [F(0.0)] * n)[:n]
            bb = []
            for v in row:
                v = F(v * h)
                bb.append(F(0.0) if abs(v) < FMIN else powa(v, e))
            b.append(bb)
        belev, bleft, bright, bfront, bback = b
        kx, ky = ks[0], ks[1]
        S = []
        for c in range(n):
            if axes == 2:
                S.append(fma(kx[c], bback[c], fma(kx[c], bfront[c], fma(ky[c], bleft[c], F(ky[c] * bright[c])))))
            else:
                kz = ks[2][c]
                zx, zy, yx = F(kz * kx[c]), F(kz * ky[c]), F(ky[c] * kx[c])
                S.append(fma(zx, bback[c], fma(zx, bfront[c], fma(zy, bright[c], fma(yx, belev[c],
                                                                                    F(zy * bleft[c]))))))
        n2 = norm(S)
        d = min(pos[0], F(1 - pos[0]), pos[1], F(1 - pos[1]))
        if axes == 3:
            d = min(d, F(1 - pos[2]))
        q = F(1.0)
        if not (s < F(2.5e-5) or (F(d / 4) > s and F(d / 4) > F(0.05))):
            d5 = F(d * F(5.0))
            q = F(F(d / F(s * F(4.0))) * F(d5 * d5))
        out = []
        for c in range(n):
            v = F(F(fma(q, n1[c], n2[c]) * F(0.5)) * F(0.0625))
            out.append(F(0.0) if abs(v) < FMIN else powa(v, inv))
        return out


def main():
    tokens = open(sys.argv[1]).read().split()
    pos = 0

    def take():
        nonlocal pos
        pos += 1
        return tokens[pos - 1]

    region = None
    while pos < len(tokens):
        word = take()
        if word == "region":
            count, dims = int(take()), int(take())
            pts = [tuple(F(int(take()) * (1.0 / 32768)) for _ in range(3)) for _ in range(count)]
            groups = []
            for _ in range(2):
                gs = []
                for _ in range(int(take())):
                    gs.append([int(take()) for _ in range(int(take()))])
                groups.append(gs)
            region = Region(pts, dims, groups[0], groups[1])
        elif word == "query":
            p = [F(float(take())) for _ in range(3)]
            s = F(float(take()))
            h = take() == "1"
            print(" ".join(repr(float(v)) for v in region.kernel(p, s, h)))


if __name__ == "__main__":
    main()
