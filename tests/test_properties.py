"""Property-based checks (Hypothesis): writer/reader round trips, and neighbor
lists equal to a brute-force search over all periodic images."""

import math

import numpy as np
from hypothesis import example, given, settings, strategies as st

from brellix._atomblock import read_atom_lines_nx, write_atoms_nx
from brellix._pairgrid import primitive_neighbor_list_nx

SETTINGS = settings(max_examples=150, deadline=None)

symbols = st.text(alphabet="ABCDEFGHIJKLMNOPQRSTUVWXYZabcxyz\u00c5\u00e9", min_size=1, max_size=3)
int64s = st.integers(min_value=-2**63, max_value=2**63 - 1)


@st.composite
def blocks(draw):
    n = draw(st.integers(0, 6))
    layout = draw(st.lists(st.sampled_from("fib"), max_size=6))
    floats = draw(st.lists(st.floats(allow_nan=True, allow_infinity=True),
                           min_size=n * layout.count("f"), max_size=n * layout.count("f")))
    ints = draw(st.lists(int64s, min_size=n * layout.count("i"), max_size=n * layout.count("i")))
    bools = draw(st.lists(st.integers(0, 255), min_size=n * layout.count("b"),
                          max_size=n * layout.count("b")))
    syms = draw(st.lists(symbols, min_size=n, max_size=n))
    return n, "s" + "".join(layout), syms, floats, ints, bools


# Halfway cases of the 8 decimals (odd multiples of 2^-9: 0.00195312|5 rounds
# down to the even digit), signed zeros, values that round to -0, NaN and
# infinities: always tried, whatever Hypothesis draws.
HARD = [2.0**-9, -(2.0**-9), 5 * 2.0**-9, 123457 * 2.0**-9, 0.0, -0.0, -4e-9, -1e-300, math.nan,
        -math.inf, math.inf, 1.5e-8]


@given(blocks())
@example((len(HARD), "sf", ["H"] * len(HARD), HARD, [], []))
@example((2, "sffi", ["O", "Cu"], HARD[:4], [-1, 2**63 - 1], []))
@SETTINGS
def test_written_blocks_read_back(block):
    n, codes, syms, floats, ints, bools = block
    nf, ni, nb = codes.count("f"), codes.count("i"), codes.count("b")
    fm = np.array(floats, dtype=np.float64).reshape(n, nf)
    im = np.array(ints, dtype=np.int64).reshape(n, ni)
    bm = np.array(bools, dtype=np.uint8).reshape(n, nb)
    sym = np.array(syms, dtype="<U3").reshape(n)
    text = write_atoms_nx(sym.view(np.uint32).reshape(n, 3), 3, fm, im, bm, codes.encode())
    lines = text.splitlines()
    assert len(lines) == n
    back = read_atom_lines_nx(lines, codes.encode())
    assert back["strs"] == [list(syms)]
    assert np.array_equal(back["ints"], im)
    assert np.array_equal(back["bools"], (bm != 0).astype(np.uint8))
    want = np.array([[float("%.8f" % x) for x in row] for row in fm]).reshape(n, nf)
    assert np.array_equal(back["floats"].view(np.uint64), want.view(np.uint64))


def brute_force(pbc, cell, pos, cutoff, self_interaction):
    """Every (i, j, S) with q < cutoff^2, D computed in the search's order."""
    c = cell
    vol = abs(np.linalg.det(c))
    h = [vol / np.linalg.norm(np.cross(c[(k + 1) % 3], c[(k + 2) % 3])) for k in range(3)]
    reach = [int(math.ceil(cutoff / h[k])) + 3 if pbc[k] else 0 for k in range(3)]
    cut2 = cutoff * cutoff
    found = set()
    for i in range(len(pos)):
        for j in range(len(pos)):
            for s0 in range(-reach[0], reach[0] + 1):
                for s1 in range(-reach[1], reach[1] + 1):
                    for s2 in range(-reach[2], reach[2] + 1):
                        if i == j and (s0, s1, s2) == (0, 0, 0) and not self_interaction:
                            continue
                        D = [((float(s0) * c[0][k] + float(s1) * c[1][k]) + float(s2) * c[2][k])
                             + (pos[j][k] - pos[i][k]) for k in range(3)]
                        if (D[0] * D[0] + D[1] * D[1]) + D[2] * D[2] < cut2:
                            found.add((i, j, s0, s1, s2))
    return found


@st.composite
def systems(draw):
    n = draw(st.integers(1, 5))
    lengths = [draw(st.floats(2.0, 6.0)) for _ in range(3)]
    shear = [draw(st.floats(-0.3, 0.3)) for _ in range(3)]
    cell = np.diag(lengths)
    cell[1][0], cell[2][0], cell[2][1] = (shear[0] * lengths[0], shear[1] * lengths[0],
                                          shear[2] * lengths[1])
    frac = np.array([[draw(st.floats(-0.4, 1.4)) for _ in range(3)] for _ in range(n)])
    pbc = [draw(st.booleans()) for _ in range(3)]
    cutoff = draw(st.floats(0.05, 7.0))
    return pbc, cell, frac @ cell, cutoff, draw(st.booleans())


@given(systems())
@SETTINGS
def test_neighbor_list_equals_brute_force(system):
    pbc, cell, pos, cutoff, self_interaction = system
    i, j, d, D, S = primitive_neighbor_list_nx(pbc, cell, pos, cutoff, self_interaction)
    got = {(a, b, *s) for a, b, s in zip(i.tolist(), j.tolist(), S.tolist())}
    assert len(got) == len(i)
    assert got == brute_force(pbc, cell, pos.tolist(), cutoff, self_interaction)
    assert np.all(np.diff(i) >= 0)
