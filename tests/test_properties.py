"""Property-based checks (Hypothesis): writer/reader round trips, and neighbor
lists equal to a brute-force search over all periodic images."""

import math

import numpy as np
from ase import Atoms
from hypothesis import example, given, settings, strategies as st

from brellix._atomblock import read_atom_lines_nx, write_atoms_nx
from brellix._pairgrid import primitive_neighbor_list_nx
from brellix.neighborlist import NeighborList, primitive_neighbor_list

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


def half_of(found):
    """The pairs a half list keeps, by its documented rule: i < j, and for an
    atom and its own image the shift above its mirror in lexicographic
    order (the zero shift of a self pair too)."""
    return {p for p in found if p[0] < p[1] or (p[0] == p[1] and p[2:] >= (0, 0, 0))}


def nearest_in_list_order(i, d, k):
    """The places in a list ordered by i of the k nearest of each i, as
    max_neighbors gives them: by distance, exact ties in the order of the
    list (a stable sort)."""
    kept = []
    for a in sorted(set(i.tolist())):
        places = np.flatnonzero(i == a).tolist()
        kept += sorted(places, key=lambda p: d[p])[:k]  # stable: ties keep list order
    return np.array(kept, dtype=np.int64)


# An open axis along a skewed cell vector, divided into several bins: the
# bins must be sized by the distance between the faces, not the vector's length.
SKEWED_CELL = np.array([[4.57, 0.0, 0.0], [-0.273, 5.206, 0.0], [2.327, -2.679, 3.604]])
OPEN_SKEWED = ([True, True, False], SKEWED_CELL,
               np.array([[1.33, 1.05, 0.43], [-0.02, 0.36, 0.89], [0.99, -0.2, 1.3],
                         [1.35, 1.11, -0.38]]) @ SKEWED_CELL, 1.89, False)
# Lattices whose distances tie exactly (dyadic cell and positions), where
# atoms reach their own images: two atoms of a bcc cell, four of an fcc one.
TIES_BCC = ([True] * 3, np.eye(3) * 2.0, np.array([[0.0, 0, 0], [1.0, 1.0, 1.0]]), 2.1, False)
TIES_FCC = ([True, True, False], np.eye(3) * 2.0,
            np.array([[0.0, 0, 0], [1.0, 1.0, 0], [1.0, 0, 1.0], [0, 1.0, 1.0]]), 2.9, True)


@given(systems(), st.booleans(), st.integers(0, 14))
@example(OPEN_SKEWED, True, 3)
@example(TIES_BCC, False, 5)
@example(TIES_FCC, False, 7)
@example(TIES_FCC, True, 9)
@SETTINGS
def test_the_public_search_equals_brute_force(system, bothways, k):
    # The public entry searches with its own grid (bins sized by the cutoff
    # and the atoms' extent along open axes), not the one of the _nx entry.
    pbc, cell, pos, cutoff, self_interaction = system
    want = brute_force(pbc, cell, pos.tolist(), cutoff, self_interaction)
    if not bothways:
        want = half_of(want)
    options = dict(self_interaction=self_interaction, bothways=bothways)
    i, j, d, S = primitive_neighbor_list("ijdS", pbc, cell, pos, cutoff, **options)
    got = {(a, b, *s) for a, b, s in zip(i.tolist(), j.tolist(), S.tolist())}
    assert got == want and len(got) == len(i)
    assert np.all(np.diff(i) >= 0)
    keep = nearest_in_list_order(i, d, k)
    for threads in (1, 3):
        near = primitive_neighbor_list("ijdS", pbc, cell, pos, cutoff, max_neighbors=k,
                                       n_threads=threads, **options)
        for a, b in zip(near, (i, j, d, S)):
            assert np.array_equal(a, b[keep])


@st.composite
def trajectories(draw):
    """A system, then a few steps that move each atom by up to about the
    skin (0.5) in all: some steps stay under half the skin, some go beyond."""
    pbc, cell, pos, cutoff, self_interaction = draw(systems())
    moves = [np.array([[draw(st.floats(-0.3, 0.3)) for _ in range(3)] for _ in pos])
             for _ in range(draw(st.integers(1, 3)))]
    return pbc, cell, pos, min(cutoff, 4.0), self_interaction, moves


# Two atoms just beyond the reach of the list (cutoff + skin), each moved
# 0.3 skin, then 0.3 skin again, toward the other: after the second step
# they are neighbors, and the list must have been searched again.
APPROACHING = ([False] * 3, np.eye(3) * 6.0, np.array([[1.0, 1, 1], [3.55, 1, 1]]), 2.0, False,
               [np.array([[0.15, 0, 0], [-0.15, 0, 0]])] * 2)


# An atom at the cutoff of its own image to the last bit, but only when D is
# computed in the search's order (S @ cell + (pj - pi)): the list must hold
# both (3, 3, S) and (3, 3, -S), or neither.
AT_THE_CUTOFF = ([True, False, False],
                 np.array([[2.0, 0, 0], [0, 3.0, 0], [0.25775303, 0, 2.0]]),
                 np.array([[0.5, 1, 0.3], [1.5, 2, 1.3], [0.9, 0.4, 1.7], [0.0886026, 0, 0.6875]]),
                 4.0, False, [np.zeros((4, 3))])


@given(trajectories())
@example(APPROACHING)
@example(AT_THE_CUTOFF)
@settings(max_examples=60, deadline=None)
def test_exact_lists_hold_the_neighbors_of_every_step(trajectory):
    pbc, cell, pos, cutoff, self_interaction, moves = trajectory
    atoms = Atoms(positions=pos, cell=cell, pbc=pbc)
    nl = NeighborList([cutoff / 2] * len(pos), skin=0.5, self_interaction=self_interaction,
                      bothways=True, exact=True)
    for move in [np.zeros_like(pos)] + moves:
        atoms.positions = atoms.positions + move
        nl.update(atoms)
        got = {(a, int(b), *map(int, s)) for a in range(len(atoms))
               for b, s in zip(*nl.get_neighbors(a))}
        assert got == brute_force(pbc, cell, atoms.positions.tolist(), cutoff, self_interaction)
