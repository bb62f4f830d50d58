"""brellix.neighborlist.NeighborList over an MD trajectory, against ASE's
NeighborList with its extra skin neighbors filtered out."""

import numpy as np
import pytest
from ase.build import bulk
from ase.neighborlist import NeighborList as AseNeighborList, NewPrimitiveNeighborList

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
    ours = NeighborList(cutoffs, skin=0.4, bothways=bothways, self_interaction=self_interaction)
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
    nl = NeighborList([1.3] * len(atoms), skin=0.5)
    assert nl.update(atoms)
    atoms.positions[0, 0] += 0.25
    assert not nl.update(atoms)
    atoms.positions[0, 0] += 0.01
    assert nl.update(atoms)
    del atoms[0]
    with pytest.raises(ValueError, match="cutoffs has 32 entries for 31 atoms"):
        nl.update(atoms)
