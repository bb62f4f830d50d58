"""brellix.neighborlist.NeighborList: ASE's contract by default (against
ASE's own class, for both primitives, over an MD trajectory with wraps and
cell changes), brellix's exact lists with exact=True (against ASE's with
the extra skin neighbors filtered out), and the edges of both."""

import numpy as np
import pytest
from ase.build import bulk
from ase.neighborlist import (
    NeighborList as AseNeighborList,
    NewPrimitiveNeighborList,
    PrimitiveNeighborList,
    natural_cutoffs,
)

import brellix.neighborlist as brellix_primitives
from brellix.neighborlist import NeighborList


def within_cutoff(atoms, cutoffs, a, j, S):
    D = atoms.positions[j] + S @ atoms.cell[:] - atoms.positions[a]
    keep = np.sqrt((D * D).sum(axis=1)) < cutoffs[a] + cutoffs[j]
    return {(int(b), *map(int, s)) for b, s in zip(j[keep], S[keep])}


@pytest.mark.parametrize("bothways, self_interaction", [(True, False), (False, True)])
def test_a_trajectory_gives_ases_pairs_within_the_cutoff(bothways, self_interaction):
    rng = np.random.default_rng(7)
    atoms = bulk("Cu", "fcc", a=3.6, cubic=True).repeat(3)
    atoms.pbc = [True, True, False]
    cutoffs = rng.uniform(1.1, 1.6, size=len(atoms))
    ours = NeighborList(cutoffs, skin=0.4, bothways=bothways, self_interaction=self_interaction,
                        exact=True)
    # the half list takes each pair from the end NewPrimitiveNeighborList does
    theirs = AseNeighborList(cutoffs, skin=0.4, bothways=bothways,
                             self_interaction=self_interaction,
                             primitive=NewPrimitiveNeighborList)
    rebuilt = 0
    for step in range(40):
        atoms.positions += rng.normal(0, 0.03, size=atoms.positions.shape)  # a random walk
        if step == 25:
            atoms.cell[0, 0] *= 1.01  # a changed cell always searches again
        rebuilt += ours.update(atoms)
        theirs.update(atoms)
        for a in range(len(atoms)):
            want = within_cutoff(atoms, cutoffs, a, *theirs.get_neighbors(a))
            j, S = ours.get_neighbors(a)
            got = {(int(b), *map(int, s)) for b, s in zip(j, S)}
            assert got == want and len(got) == len(j)
    assert 2 < rebuilt < 40 and ours.nupdates == rebuilt


def test_moves_up_to_half_the_skin_keep_the_list():
    atoms = bulk("Cu", "fcc", a=3.6, cubic=True).repeat(2)
    nl = NeighborList([1.3] * len(atoms), skin=0.5, exact=True)
    assert nl.update(atoms)
    atoms.positions[0, 0] += 0.25
    assert not nl.update(atoms)
    atoms.positions[0, 0] += 0.01
    assert nl.update(atoms)
    del atoms[0]
    with pytest.raises(ValueError, match="cutoffs has 32 entries for 31 atoms"):
        nl.update(atoms)


@pytest.mark.parametrize("bothways, self_interaction", [(True, False), (False, True)])
def test_steps_just_under_and_just_over_half_the_skin(bothways, self_interaction):
    # Every step puts the atoms within half the skin of the positions of the
    # last search, but for one atom just under or just over it: over, the
    # list is searched again; under, it is kept. A fresh ASE list checks the
    # neighbors every step.
    rng = np.random.default_rng(12)
    atoms = bulk("Cu", "fcc", a=3.6, cubic=True).repeat((3, 3, 2))
    atoms.pbc = [True, True, False]
    atoms.rattle(0.05, seed=12)
    skin = 0.4
    cutoffs = rng.uniform(1.2, 1.4, size=len(atoms))
    options = dict(bothways=bothways, self_interaction=self_interaction)
    ours = NeighborList(cutoffs, skin=skin, exact=True, **options)
    assert ours.update(atoms)
    searched = atoms.positions.copy()
    for step in range(24):
        direction = rng.normal(size=atoms.positions.shape)
        direction /= np.linalg.norm(direction, axis=1)[:, None]
        length = rng.uniform(0.0, 0.49, size=len(atoms)) * skin
        over = step % 3 == 2
        length[rng.integers(len(atoms))] = (0.505 if over else 0.495) * skin
        atoms.positions = searched + length[:, None] * direction
        assert ours.update(atoms) == over
        if over:
            searched = atoms.positions.copy()
        fresh = AseNeighborList(cutoffs, skin=0.0, primitive=NewPrimitiveNeighborList, **options)
        fresh.update(atoms)
        for a in range(len(atoms)):
            j, S = ours.get_neighbors(a)
            got = {(int(b), *map(int, s)) for b, s in zip(j, S)}
            assert got == within_cutoff(atoms, cutoffs, a, *fresh.get_neighbors(a))
            assert len(got) == len(j)
    assert ours.nupdates == 1 + 8


def trajectory(seed, steps=30):
    """A rattled fcc cell walking about: atoms leave the cell (pbc wraps
    them back for the search), and the cell is strained twice."""
    rng = np.random.default_rng(seed)
    atoms = bulk("Cu", "fcc", a=3.6, cubic=True).repeat((3, 3, 2))
    atoms.pbc = [True, True, seed % 2 == 0]
    atoms.rattle(0.1, seed=seed)
    for step in range(steps):
        atoms.positions += rng.normal(0, 0.06, size=atoms.positions.shape)
        if step in (11, 23):
            atoms.set_cell(atoms.cell * 1.01, scale_atoms=True)
        yield atoms


def neighbor_sets(nl, natoms):
    return [sorted((int(b), *map(int, s)) for b, s in zip(*nl.get_neighbors(a)))
            for a in range(natoms)]


@pytest.mark.parametrize("primitive", [PrimitiveNeighborList, NewPrimitiveNeighborList])
@pytest.mark.parametrize("skin", [0.0, 0.3])
@pytest.mark.parametrize("bothways, self_interaction", [(False, False), (False, True),
                                                        (True, False), (True, True)])
def test_the_ase_contract_by_default(primitive, skin, bothways, self_interaction):
    cutoffs = natural_cutoffs(bulk("Cu", "fcc", a=3.6, cubic=True).repeat((3, 3, 2)), mult=1.1)
    options = dict(skin=skin, bothways=bothways, self_interaction=self_interaction,
                   primitive=primitive)
    ours, theirs = NeighborList(cutoffs, **options), AseNeighborList(cutoffs, **options)
    assert isinstance(ours.nl, primitive)
    for atoms in trajectory(3 if bothways else 4):
        assert ours.update(atoms) == theirs.update(atoms)
        assert ours.nupdates == theirs.nupdates
        got, want = neighbor_sets(ours, len(atoms)), neighbor_sets(theirs, len(atoms))
        assert got == want and sum(map(len, got)) > 0
        assert np.array_equal(ours.get_connectivity_matrix(sparse=False),
                              theirs.get_connectivity_matrix(sparse=False))
    assert ours.nupdates == 30 if skin == 0 else 2 < ours.nupdates < 30
    sparse = ours.get_connectivity_matrix()
    assert type(sparse) is type(theirs.get_connectivity_matrix())
    assert (sparse.toarray() == theirs.get_connectivity_matrix().toarray()).all()
    # ASE's own edge: an index from the end, as its primitive reads it
    for a in (-1, -2):
        assert [sorted(map(tuple, np.c_[x, y].tolist())) for x, y in [ours.get_neighbors(a)]] == \
            [sorted(map(tuple, np.c_[x, y].tolist())) for x, y in [theirs.get_neighbors(a)]]


@pytest.mark.parametrize("primitive", [PrimitiveNeighborList, NewPrimitiveNeighborList])
def test_sorted_lists_keep_ases_order(primitive):
    atoms = next(trajectory(5))
    cutoffs = [1.4] * len(atoms)
    ours = NeighborList(cutoffs, sorted=True, bothways=True, primitive=primitive)
    theirs = AseNeighborList(cutoffs, sorted=True, bothways=True, primitive=primitive)
    ours.update(atoms)
    theirs.update(atoms)
    for a in range(len(atoms)):
        j, S = ours.get_neighbors(a)
        k, T = theirs.get_neighbors(a)
        assert np.array_equal(j, k)
        if primitive is PrimitiveNeighborList:  # NewPrimitiveNeighborList sorts j only
            assert np.array_equal(S, T)


@pytest.mark.parametrize("skin", [-0.2, -1, float("nan"), float("inf")])
def test_a_skin_that_would_lose_neighbors_is_refused(skin):
    with pytest.raises(ValueError, match="skin"):
        NeighborList([1.3], skin=skin)


@pytest.mark.parametrize("options", [{}, {"primitive": NewPrimitiveNeighborList},
                                     {"exact": True}])
def test_a_failed_update_keeps_the_previous_list(options):
    atoms = bulk("Cu", "fcc", a=3.6, cubic=True).repeat(2)
    nl = NeighborList([1.3] * len(atoms), bothways=True, **options)
    nl.update(atoms)
    before = neighbor_sets(nl, len(atoms))
    shorter = atoms[:-1]
    shorter.positions += 1.0  # far enough to need a new search
    with pytest.raises(ValueError):
        nl.update(shorter)
    assert neighbor_sets(nl, len(atoms)) == before and nl.nupdates == 1


def test_patch_ase_builds_ases_own_lists_with_brellix():
    from ase.calculators.emt import EMT

    import brellix

    atoms = next(trajectory(6))
    want = neighbor_sets(build_ase_list(atoms), len(atoms))
    energy = atoms.copy()
    energy.calc = EMT()
    before = energy.get_potential_energy()
    brellix.patch_ase()
    try:
        import ase.neighborlist

        assert ase.neighborlist.NeighborList is NeighborList
        got = neighbor_sets(build_ase_list(atoms), len(atoms))
        mine = AseNeighborList([1.3] * len(atoms), bothways=True)  # imported before the patch
        mine.update(atoms)
        assert got == want and mine.nl.build.__module__ == "brellix.neighbors.skin_lists"
        again = atoms.copy()
        again.calc = EMT()
        assert again.get_potential_energy() == pytest.approx(before, abs=1e-12)
    finally:
        brellix.unpatch_ase()
    assert AseNeighborList([1.3], bothways=True).nl.build.__module__ == "ase.neighborlist"


def build_ase_list(atoms):
    import ase.neighborlist

    return ase.neighborlist.build_neighbor_list(atoms, [1.3] * len(atoms), bothways=True)


@pytest.mark.parametrize("ours, theirs", [
    (brellix_primitives.PrimitiveNeighborList, PrimitiveNeighborList),
    (brellix_primitives.NewPrimitiveNeighborList, NewPrimitiveNeighborList)])
@pytest.mark.parametrize("bothways", [False, True])
def test_the_primitives_take_scaled_positions_as_ases_do(ours, theirs, bothways):
    atoms = next(trajectory(8))
    cutoffs = [1.5] * len(atoms)
    lists = [cls(cutoffs, skin=0.1, bothways=bothways, use_scaled_positions=True)
             for cls in (ours, theirs)]
    for nl in lists:
        nl.update(atoms.pbc, atoms.cell.array, atoms.get_scaled_positions(wrap=False))
    assert neighbor_sets(lists[0], len(atoms)) == neighbor_sets(lists[1], len(atoms))
