"""brellix.torch: neighbor lists of tensors whose distances carry gradients
to the positions and the cell (checked by finite differences and against
ASE's Lennard-Jones forces and stress), batches equal to separate calls,
and brellix imported without torch."""

import subprocess
import sys

import numpy as np
import pytest
from ase.build import bulk
from ase.calculators.lj import LennardJones

try:
    import torch
except ImportError:  # the tests that need it are skipped
    torch = None

needs_torch = pytest.mark.skipif(torch is None, reason="torch is not installed")


def test_importing_brellix_does_not_import_torch():
    code = ("import sys, brellix, brellix.neighborlist, brellix.io\n"
            "print('torch' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"


def rattled(seed, n=8, scale=4.0, pbc=(True, True, True), dtype=None):
    rng = np.random.default_rng(seed)
    cell = np.diag(rng.uniform(scale, 1.3 * scale, 3)) + rng.uniform(-0.4, 0.4, (3, 3))
    positions = rng.uniform(0, 1, (n, 3)) @ cell
    return (torch.tensor(positions, dtype=dtype or torch.float64),
            torch.tensor(cell, dtype=dtype or torch.float64), list(pbc))


def margin(positions, cell, pbc, cutoff):
    """How far the nearest distance is from the cutoff (finite differences
    must not change the pairs)."""
    from brellix.neighborlist import primitive_neighbor_list

    d = primitive_neighbor_list("d", pbc, cell.numpy(), positions.numpy(), cutoff + 0.5)
    return np.abs(d - cutoff).min()


@needs_torch
@pytest.mark.parametrize("pbc", [(True, True, True), (True, False, True)])
def test_gradients_to_positions_and_cell_pass_gradcheck_twice(pbc):
    from brellix.torch import neighbor_list

    cutoff = 3.2
    for seed in range(20):
        positions, cell, pbc_list = rattled(seed, pbc=pbc)
        if margin(positions, cell, pbc_list, cutoff) > 1e-3:
            break

    def distances(p, c):
        out = neighbor_list(p, c, pbc_list, cutoff)
        return out["d"], out["D"]

    p = positions.clone().requires_grad_(True)
    c = cell.clone().requires_grad_(True)
    assert len(distances(p, c)[0]) > 10
    assert torch.autograd.gradcheck(distances, (p, c), eps=1e-6, atol=1e-7)
    # forces are differentiated again when a potential is trained on them
    assert torch.autograd.gradgradcheck(distances, (p, c), eps=1e-6, atol=1e-7)


def lj_energy(d, sigma=1.0, epsilon=1.0):
    """Half the sum over the full list: each pair once."""
    s6 = (sigma / d) ** 6
    return 0.5 * (4 * epsilon * (s6 * s6 - s6)).sum()


@needs_torch
def test_autograd_forces_and_stress_equal_ases_lennard_jones():
    from brellix.torch import neighbor_list

    atoms = bulk("Ar", "fcc", a=1.6, cubic=True).repeat((3, 3, 3))
    atoms.rattle(0.05, seed=3)
    atoms.cell[0, 1] = 0.2  # a triclinic cell
    rc = 2.5
    atoms.calc = LennardJones(sigma=1.0, epsilon=1.0, rc=rc)
    want_forces = atoms.get_forces()
    want_stress = atoms.get_stress(voigt=False)

    positions = torch.tensor(atoms.positions, requires_grad=True)
    cell = torch.tensor(atoms.cell.array)
    strain = torch.zeros((3, 3), dtype=torch.float64, requires_grad=True)
    deform = torch.eye(3, dtype=torch.float64) + strain
    out = neighbor_list(positions @ deform, cell @ deform, [True] * 3, rc, quantities="d")
    energy = lj_energy(out["d"])
    forces, virial = torch.autograd.grad(energy, (positions, strain))
    np.testing.assert_allclose(-forces.numpy(), want_forces, rtol=0, atol=1e-12)
    np.testing.assert_allclose(virial.numpy() / atoms.get_volume(), want_stress, rtol=0,
                               atol=1e-12)


@needs_torch
@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_a_batch_with_ptr_equals_separate_calls(dtype):
    from brellix.torch import neighbor_list

    dtype = getattr(torch, dtype)
    parts = [rattled(seed, n=n, pbc=pbc, dtype=dtype)
             for seed, n, pbc in [(1, 7, (True,) * 3), (2, 0, (True,) * 3),
                                  (3, 12, (False, True, False)), (4, 1, (True,) * 3)]]
    positions = torch.cat([p for p, _, _ in parts])
    cells = torch.stack([c for _, c, _ in parts])
    pbc = torch.tensor([b for _, _, b in parts])
    ptr = torch.tensor([0, 7, 7, 19, 20])
    got = neighbor_list(positions, cells, pbc, 3.0, ptr=ptr)
    assert sorted(got) == ["D", "d", "edge_index", "shifts", "structure"]
    first = 0
    for k, (p, c, b) in enumerate(parts):
        want = neighbor_list(p, c, b, 3.0)
        mine = got["structure"] == k
        assert torch.equal(got["edge_index"][:, mine] - first, want["edge_index"])
        assert torch.equal(got["shifts"][mine], want["shifts"])
        for q in "dD":
            assert got[q].dtype == dtype
            assert torch.equal(got[q][mine], want[q])
        first += len(p)
    assert got["edge_index"].dtype == torch.int64
