"""A slow, literal Python version of the cell-list search, used as an oracle.

It follows the bin rules step by step with Python floats (IEEE doubles, no
fused multiply-add) and Python ints (no overflow), visiting home bins in
z, y, x order and then sorting stably by i, so that both the order of the
pairs and every bit of d and D can be compared with the compiled search.
Only meant for small systems with finite inputs.
"""

import math

import numpy as np


def _to_unsigned(x):
    if math.isnan(x) or x <= 0:
        return 0
    if x >= 2.0**64:
        return 2**64 - 1
    return int(x)


def _floor_to_signed(x):
    if math.isnan(x):
        return 0
    x = math.floor(x) if math.isfinite(x) else x
    if x < -(2.0**63):
        return -(2**63)
    if x >= 2.0**63:
        return 2**63 - 1
    return int(x)


def reference_neighbor_list(pbc, cell, positions, cutoff, self_interaction=False,
                            use_scaled_positions=False, max_nbins=1000000):
    c = [[float(cell[m][k]) for k in range(3)] for m in range(3)]
    pos = [[float(v) for v in row[:3]] for row in positions]
    n_atoms = len(pos)
    if n_atoms == 0:
        return [], [], [], [], []
    a, b, cc = c

    def cross(f, g):
        return [f[1] * g[2] - f[2] * g[1], f[2] * g[0] - f[0] * g[2], f[0] * g[1] - f[1] * g[0]]

    def norm(v):
        return math.sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2])

    bc, ca, ab = cross(b, cc), cross(cc, a), cross(a, b)
    vol = abs((a[0] * bc[0] + a[1] * bc[1]) + a[2] * bc[2])

    def div(x, y):
        if y == 0:
            return math.nan if x == 0 or math.isnan(x) else math.inf
        return x / y

    h = [div(vol, norm(bc)), div(vol, norm(ca)), div(vol, norm(ab))]
    bin_size = cutoff if cutoff > 3.0 else 3.0
    n = [max(_to_unsigned(div(h[k], bin_size)), 1) for k in range(3)]
    max_nbins = max(max_nbins, 1)
    while n[0] * n[1] * n[2] > max_nbins:
        n = [max(x // 2, 1) for x in n]
    e = []
    for k in range(3):
        if n[k] == 1 and not pbc[k]:
            e.append(0)
        else:
            x = div(bin_size * float(n[k]), h[k])
            e.append(_to_unsigned(math.ceil(x) if math.isfinite(x) else x))

    if use_scaled_positions:
        F = pos
        R = [[((0.0 + f[0] * c[0][k]) + f[1] * c[1][k]) + f[2] * c[2][k] for k in range(3)]
             for f in F]
    else:
        C = c
        det = (C[0][0] * (C[1][1] * C[2][2] - C[1][2] * C[2][1])
               + C[0][1] * (C[1][2] * C[2][0] - C[1][0] * C[2][2])) \
            + C[0][2] * (C[1][0] * C[2][1] - C[1][1] * C[2][0])
        if abs(det) < 1e-15:
            raise ValueError("singular")
        r = 1.0 / det
        M = [[(C[1][1] * C[2][2] - C[1][2] * C[2][1]) * r,
              (C[0][2] * C[2][1] - C[0][1] * C[2][2]) * r,
              (C[0][1] * C[1][2] - C[0][2] * C[1][1]) * r],
             [(C[1][2] * C[2][0] - C[1][0] * C[2][2]) * r,
              (C[0][0] * C[2][2] - C[0][2] * C[2][0]) * r,
              (C[0][2] * C[1][0] - C[0][0] * C[1][2]) * r],
             [(C[1][0] * C[2][1] - C[1][1] * C[2][0]) * r,
              (C[0][1] * C[2][0] - C[0][0] * C[2][1]) * r,
              (C[0][0] * C[1][1] - C[0][1] * C[1][0]) * r]]
        R = pos
        F = [[(p[0] * M[0][k] + p[1] * M[1][k]) + p[2] * M[2][k] for k in range(3)] for p in R]

    bcoord, shift = [], []
    for f in F:
        bb, uu = [], []
        for k in range(3):
            t = _floor_to_signed(f[k] * float(n[k]))
            if pbc[k]:
                u = t // n[k]
                bb.append(t - u * n[k])
                uu.append(u)
            else:
                bb.append(min(max(t, 0), n[k] - 1))
                uu.append(0)
        bcoord.append(bb)
        shift.append(uu)
    bins = {}
    for atom in range(n_atoms):
        bb = bcoord[atom]
        bins.setdefault(bb[0] + n[0] * (bb[1] + n[1] * bb[2]), []).append(atom)

    cut2 = cutoff * cutoff
    pairs = []
    ext = [x if x < 2**63 else -1 for x in e]
    for z in range(n[2]):
        for y in range(n[1]):
            for x in range(n[0]):
                home = bins.get(x + n[0] * (y + n[1] * z))
                if not home:
                    continue
                for dz in range(-ext[2], ext[2] + 1):
                    for dy in range(-ext[1], ext[1] + 1):
                        for dx in range(-ext[0], ext[0] + 1):
                            w, q = [], []
                            for k, s in enumerate((x + dx, y + dy, z + dz)):
                                w.append(s // n[k])
                                q.append(s - w[-1] * n[k])
                            other = bins.get(q[0] + n[0] * (q[1] + n[1] * q[2]))
                            if not other:
                                continue
                            for i in home:
                                for j in other:
                                    S = [shift[i][k] + w[k] - shift[j][k] for k in range(3)]
                                    if any(not pbc[k] and shift[i][k] + w[k] != shift[j][k]
                                           for k in range(3)):
                                        continue
                                    if i == j and S == [0, 0, 0] and not self_interaction:
                                        continue
                                    D = [((float(S[0]) * c[0][k] + float(S[1]) * c[1][k])
                                          + float(S[2]) * c[2][k]) + (R[j][k] - R[i][k])
                                         for k in range(3)]
                                    qq = (D[0] * D[0] + D[1] * D[1]) + D[2] * D[2]
                                    if qq < cut2:
                                        pairs.append((i, j, math.sqrt(qq), D, S))
    pairs.sort(key=lambda p: p[0])  # stable
    return ([p[0] for p in pairs], [p[1] for p in pairs], [p[2] for p in pairs],
            [p[3] for p in pairs], [p[4] for p in pairs])


def as_arrays(result):
    i, j, d, D, S = result
    return (np.array(i, dtype=np.int64), np.array(j, dtype=np.int64),
            np.array(d, dtype=np.float64), np.array(D, dtype=np.float64).reshape(-1, 3),
            np.array(S, dtype=np.int64).reshape(-1, 3))
