"""Half lists (bothways=False): exactly one pair of each mirror pair
(i, j, S) / (j, i, -S), the documented end of it, in the order of the full
list and with its bits, for every cutoff kind and thread count, in single
searches and in batches."""

import numpy as np
import pytest
from ase import Atoms
from ase.build import bulk
from ase.neighborlist import neighbor_list as ase_neighbor_list

from brellix import io as bio
from brellix.neighborlist import neighbor_list, neighbor_list_batch
from conftest import assert_same_pairs, same_bits
from test_neighborlist_threads import TABLE, system

CUTOFFS = {
    "scalar": lambda radii, numbers: 3.0,
    "radii": lambda radii, numbers: radii,
    "pairs": lambda radii, numbers: {(a, b): c for a, b, c in zip(*TABLE)},
}


def kept_end(i, j, S):
    """The documented rule: i < j; for i == j the shift whose first non-zero
    component is positive (a zero shift, a self pair, is kept)."""
    first = np.where(S[:, 0] != 0, S[:, 0], np.where(S[:, 1] != 0, S[:, 1], S[:, 2]))
    return (i < j) | ((i == j) & (first >= 0))


# Sizes that take each path: the calling thread alone, chunks in index order
# (atoms along space), and two passes in bin order (atoms in random order).
@pytest.mark.parametrize("seed, n, ordered", [(11, 200, False), (12, 3000, True),
                                              (13, 5000, False)])
@pytest.mark.parametrize("kind", sorted(CUTOFFS))
def test_half_list_is_the_kept_end_of_the_full_list(seed, n, ordered, kind):
    pbc, cell, pos, radii, numbers = system(seed, n, ordered)
    atoms = Atoms(numbers=numbers, positions=pos, cell=cell, pbc=pbc)
    cutoff = CUTOFFS[kind](radii, numbers)
    full = neighbor_list("ijdDS", atoms, cutoff, self_interaction=True, n_threads=1)
    keep = kept_end(full[0], full[1], full[4])
    assert 0 < keep.sum() < len(keep)
    # One of each mirror pair, the self pairs once.
    mirrors = {(int(a), int(b), *map(int, s)) for a, b, s in zip(full[0], full[1], full[4])}
    halves = {(int(a), int(b), *map(int, s))
              for a, b, s in zip(full[0][keep], full[1][keep], full[4][keep])}
    assert all((k[1], k[0], -k[2], -k[3], -k[4]) in mirrors for k in halves)
    assert 2 * len(halves) - int(((full[0] == full[1]) & ~full[4].any(axis=1)).sum()) \
        == len(mirrors)
    for threads in (1, 2, 3):
        half = neighbor_list("ijdDS", atoms, cutoff, self_interaction=True, n_threads=threads,
                             bothways=False)
        for got, want in zip(half, full):
            assert same_bits(got, want[keep])


def test_half_lists_in_a_batch():
    images = []
    for seed in range(6):
        pbc, cell, pos, radii, numbers = system(30 + seed, 40)
        images.append(Atoms(numbers=numbers, positions=pos, cell=cell, pbc=pbc))
    images += [own_image_system(name)[0] for name in OWN_IMAGES[:4]]
    got = neighbor_list_batch("ijS", images, 3.0, bothways=False, n_threads=2)
    own = 0
    for atoms, (i, j, S) in zip(images, got):
        want = neighbor_list("ijS", atoms, 3.0, bothways=False, n_threads=1)
        assert all(same_bits(a, b) for a, b in zip((i, j, S), want))
        # and the kept end of ASE's full list, as a set
        a, b, T = ase_neighbor_list("ijS", atoms, 3.0)
        keep = kept_by_order(a, b, T)
        assert sorted(zip(i.tolist(), j.tolist(), map(tuple, S.tolist()))) == \
            sorted(zip(a[keep].tolist(), b[keep].tolist(), map(tuple, T[keep].tolist())))
        own += int(((i == j) & S.any(axis=1)).sum())
    assert own > 0


def test_half_lists_of_frames_held_as_columns(tmp_path):
    # Frames of other cells and pbc each, read back as columns: each frame's
    # pairs of the batch graph are the kept end of ASE's list of that frame.
    images = [own_image_system(name)[0] for name in OWN_IMAGES[:4]]
    for seed in range(3):
        pbc, cell, pos, radii, numbers = system(60 + seed, 30)
        images.append(Atoms(numbers=numbers, positions=pos, cell=cell, pbc=pbc))
    bio.write(tmp_path / "frames.xyz", images)
    cols = bio.read_columns(tmp_path / "frames.xyz")
    graph = neighbor_list_batch("ijS", cols, 3.0, bothways=False, n_threads=2)
    for k in range(len(images)):
        atoms = cols[k]
        mine = graph["structure"] == k
        first = graph["first_atom"][k]
        got = sorted(zip((graph["i"][mine] - first).tolist(), (graph["j"][mine] - first).tolist(),
                         map(tuple, graph["S"][mine].tolist())))
        a, b, T = ase_neighbor_list("ijS", atoms, 3.0)
        keep = kept_by_order(a, b, T)
        assert got == sorted(zip(a[keep].tolist(), b[keep].tolist(),
                                 map(tuple, T[keep].tolist())))


def kept_by_order(i, j, S):
    """The rule again, written as a comparison of tuples: for i == j the
    shift that is larger than its mirror in lexicographic order, that is
    larger than (0, 0, 0)."""
    return np.array([a < b or (a == b and tuple(s) >= (0, 0, 0))
                     for a, b, s in zip(i.tolist(), j.tolist(), S.tolist())], dtype=bool)


def own_image_system(name):
    """Small and skewed cells, periodic along some axes, where atoms reach
    their own periodic images within the cutoff."""
    rng = np.random.default_rng(sum(map(ord, name)))
    if name == "fcc primitive":  # one atom, its twelve nearest are its own images
        atoms = bulk("Cu", "fcc", a=3.6)
        return atoms, 4.0
    if name == "slab":  # 2,500 atoms, a short third axis: the threaded paths
        cell = np.array([[60.0, 0, 0], [7.0, 60.0, 0], [0.8, -0.6, 2.6]])
        pbc, n, cutoff = [True, True, True], 2500, 3.0
    else:
        cell = np.diag(rng.uniform(2.2, 3.4, 3)) + rng.uniform(-0.9, 0.9, (3, 3))
        pbc, n, cutoff = {"triclinic": ([True] * 3, 3, 6.0),
                          "one open axis": ([True, False, True], 4, 4.5),
                          "one periodic axis": ([False, False, True], 2, 5.0)}[name]
    pos = rng.uniform(-0.2, 1.2, (n, 3)) @ cell
    return Atoms(numbers=rng.choice([1, 6, 8], n), positions=pos, cell=cell, pbc=pbc), cutoff


OWN_IMAGES = ["fcc primitive", "triclinic", "one open axis", "one periodic axis", "slab"]


@pytest.mark.parametrize("name", OWN_IMAGES)
@pytest.mark.parametrize("kind", sorted(CUTOFFS))
@pytest.mark.parametrize("self_interaction", [False, True])
def test_atoms_and_their_own_images(name, kind, self_interaction):
    atoms, scalar = own_image_system(name)
    rng = np.random.default_rng(5)
    cutoff = {"scalar": scalar,
              "radii": rng.uniform(0.45, 0.55, len(atoms)) * scalar,
              "pairs": {(1, 1): scalar, (6, 6): 0.95 * scalar, (8, 8): 0.9 * scalar,
                        (1, 8): 0.8 * scalar, (6, 8): 0.7 * scalar, (29, 29): scalar}}[kind]
    full = neighbor_list("ijdDS", atoms, cutoff, self_interaction=self_interaction, n_threads=1)
    theirs = ase_neighbor_list("ijdDS", atoms, cutoff, self_interaction=self_interaction)
    assert_same_pairs(full, theirs, atoms.cell.complete(), atoms.positions)
    keep = kept_by_order(full[0], full[1], full[4])
    own = (full[0] == full[1]) & full[4].any(axis=1)
    assert (own & keep).sum() > 0 and (own & ~keep).sum() == (own & keep).sum()
    for threads in (1, 3):
        half = neighbor_list("ijdDS", atoms, cutoff, self_interaction=self_interaction,
                             n_threads=threads, bothways=False)
        for got, want in zip(half, full):
            assert same_bits(got, want[keep])
