"""Calculators that sum over a NeighborList (EMT, Lennard-Jones) or over
neighbor_list (Morse) give ASE's bits under patch_ase(): a short MD run
with ASE's own lists and again with the patch, energies and forces equal
bit for bit. The sums run over each atom's neighbors in list order, so
this holds only if brellix lists them in ASE's order."""

import numpy as np
import pytest
from ase import units
from ase.build import bulk, molecule
from ase.calculators.emt import EMT
from ase.calculators.lj import LennardJones
from ase.calculators.morse import MorsePotential
from ase.md.velocitydistribution import MaxwellBoltzmannDistribution
from ase.md.verlet import VelocityVerlet
from ase.neighborlist import (
    NeighborList as AseNeighborList,
    NewPrimitiveNeighborList,
    PrimitiveNeighborList,
)

import brellix
from brellix.neighborlist import NeighborList, build_neighbor_list


def copper(seed):
    """108 rattled Cu atoms with random velocities (a fixed seed)."""
    atoms = bulk("Cu", "fcc", a=3.6, cubic=True).repeat(3)
    atoms.rattle(0.08, seed=seed)
    MaxwellBoltzmannDistribution(atoms, temperature_K=600, rng=np.random.default_rng(seed))
    return atoms


def md_run(make_calc, seed, steps=20):
    """Energy and forces after each of `steps` Velocity Verlet steps, as
    float64 bit patterns."""
    atoms = copper(seed)
    atoms.calc = make_calc()
    energies, forces = [], []

    def record():
        energies.append(atoms.get_potential_energy())
        forces.append(atoms.get_forces().copy())

    dyn = VelocityVerlet(atoms, timestep=5 * units.fs)
    dyn.attach(record, interval=1)
    dyn.run(steps)
    return np.array(energies).view(np.uint64), np.array(forces).view(np.uint64)


CALCULATORS = {  # the calculator, MD steps (ASE's Morse takes a second a step)
    "EMT": (EMT, 20),
    "Lennard-Jones": (lambda: LennardJones(sigma=2.3, epsilon=0.4, rc=5.0, smooth=True), 20),
    "Morse": (lambda: MorsePotential(epsilon=0.4, r0=2.5, rho0=6.0, rcut1=4.0, rcut2=5.0), 3),
}


@pytest.mark.parametrize("name", CALCULATORS)
def test_md_under_the_patch_gives_ases_bits(name):
    make_calc, steps = CALCULATORS[name]
    theirs = md_run(make_calc, seed=3, steps=steps)
    brellix.patch_ase()
    try:
        ours = md_run(make_calc, seed=3, steps=steps)
    finally:
        brellix.unpatch_ase()
    assert np.array_equal(ours[0], theirs[0])
    assert np.array_equal(ours[1], theirs[1])
    assert len(np.unique(theirs[0])) == steps + 1  # the atoms moved


def neighbors_of(nl, natoms):
    return [tuple(map(np.ndarray.tolist, nl.get_neighbors(a))) for a in range(natoms)]


# skins and cells where a list holds pairs through several images, an
# atom with itself included
SYSTEMS = {
    "Cu 108": lambda: copper(5),
    "small triclinic": lambda: _rattled(bulk("Cu", "fcc", a=3.6), 6, (2, 1, 1)),
    "slab": lambda: _slab(),
}


def _rattled(atoms, seed, repeat):
    atoms = atoms.repeat(repeat)
    atoms.rattle(0.1, seed=seed)
    return atoms


def _slab():
    atoms = _rattled(bulk("Al", "fcc", a=4.05, cubic=True), 7, (2, 2, 2))
    atoms.pbc = (True, False, True)
    return atoms


@pytest.mark.parametrize("primitive", [PrimitiveNeighborList, NewPrimitiveNeighborList])
@pytest.mark.parametrize("system", SYSTEMS)
@pytest.mark.parametrize("bothways, self_interaction, sorted_",
                         [(True, False, False), (False, True, False), (False, False, False),
                          (True, True, False), (False, True, True), (True, False, True)])
def test_get_neighbors_in_ases_order(primitive, system, bothways, self_interaction, sorted_):
    atoms = SYSTEMS[system]()
    cutoffs = [1.6] * len(atoms)
    options = dict(bothways=bothways, self_interaction=self_interaction, sorted=sorted_,
                   primitive=primitive)
    theirs = AseNeighborList(cutoffs, **options)
    ours = NeighborList(cutoffs, **options)
    theirs.update(atoms)
    ours.update(atoms)
    want = neighbors_of(theirs, len(atoms))
    assert neighbors_of(ours, len(atoms)) == want
    assert neighbors_of(build_neighbor_list(atoms, cutoffs, **options), len(atoms)) == want
    # and after moves beyond the skin, which rebuild both
    atoms.positions += np.random.default_rng(1).normal(0, 0.2, atoms.positions.shape)
    assert theirs.update(atoms) and ours.update(atoms)
    assert neighbors_of(ours, len(atoms)) == neighbors_of(theirs, len(atoms))


# what the patched primitive_neighbor_list is called with: cells, cutoffs of
# the three kinds, open and periodic axes, scaled positions
def _nacl():
    return _rattled(bulk("NaCl", "rocksalt", a=5.6), 8, (3, 3, 3))


PRIMITIVE_CALLS = {
    "Cu 108, 3.0": lambda: (copper(1), 3.0, False),
    "two atoms, 5.0": lambda: (_rattled(bulk("Cu", "fcc", a=3.6), 2, (2, 1, 1)), 5.0, False),
    "slab, 4.5": lambda: (_slab(), 4.5, False),
    "molecule": lambda: (molecule("C6H6"), 2.0, False),
    "Cu 864, 7.0": lambda: (_rattled(bulk("Cu", "fcc", a=3.6, cubic=True), 4, (6, 6, 6)),
                            7.0, False),
    "NaCl, pairs": lambda: (_nacl(), {("Na", "Cl"): 3.0, ("Cl", "Cl"): 4.2}, False),
    "NaCl, radii": lambda: (_nacl(), np.full(54, 1.7), False),
    "NaCl, scaled": lambda: (_nacl(), 3.5, True),
}


@pytest.mark.parametrize("self_interaction", [False, True])
@pytest.mark.parametrize("case", PRIMITIVE_CALLS)
def test_patched_primitive_neighbor_list_gives_ases_order(case, self_interaction):
    import ase.neighborlist

    atoms, cutoff, scaled = PRIMITIVE_CALLS[case]()
    positions = atoms.get_scaled_positions() if scaled else atoms.positions
    args = ("ijdDS", atoms.pbc, atoms.get_cell(complete=True), positions, cutoff)
    kwargs = dict(numbers=atoms.numbers, self_interaction=self_interaction,
                  use_scaled_positions=scaled)
    theirs = ase.neighborlist.primitive_neighbor_list(*args, **kwargs)
    brellix.patch_ase()
    try:
        ours = ase.neighborlist.primitive_neighbor_list(*args, **kwargs)
        ours_j = ase.neighborlist.neighbor_list("j", atoms, cutoff,
                                                self_interaction=self_interaction)
    finally:
        brellix.unpatch_ase()
    assert len(theirs[0]) > 0
    # (from scaled positions brellix's d and D may differ from ASE's in the
    # last bits: the pairs and their order are compared)
    for q, mine, their in zip("ijdDS", ours, theirs):
        assert mine.dtype == their.dtype
        if q in "ijS" or not scaled:
            assert np.array_equal(mine.view(np.uint8), their.view(np.uint8)), q
    if not scaled:
        assert np.array_equal(ours_j, ase.neighborlist.neighbor_list(
            "j", atoms, cutoff, self_interaction=self_interaction))
