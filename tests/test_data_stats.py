"""The statistics a fit needs, from `brellix stats`: reference energies per
element against NumPy's lstsq over every frame, the energy per atom left
after them, the RMS of the forces and the average neighbors against NumPy
and ASE; the same numbers whatever the partitions, and on a real cluster
of two worker processes on the loopback address."""

import json

import distributed
import numpy as np
import pytest
from ase.neighborlist import neighbor_list as ase_neighbor_list

from brellix import io as bio
from brellix.cli.stats_run import run as stats_run
from cli_runner import run_cli
from test_data_dataset import training_frames, two_files


@pytest.fixture(scope="module")
def data_set(tmp_path_factory):
    folder = tmp_path_factory.mktemp("fit")
    paths = two_files(folder, training_frames(seed=5, count=30), 20, ("one.xyz", "two.xyz"))
    return paths, [a for p in paths for a in bio.read(p, ":")]  # the values as written


def counts_and_energies(frames):
    with_energy = [a for a in frames if a.calc is not None and "energy" in a.calc.results]
    zs = sorted({z for a in with_energy for z in a.numbers})
    X = np.array([[np.sum(a.numbers == z) for z in zs] for a in with_energy], dtype=np.float64)
    y = np.array([a.calc.results["energy"] for a in with_energy])
    return zs, X, y


def test_fit_statistics_against_numpy_and_ase(data_set):
    from ase.data import chemical_symbols

    paths, frames = data_set
    cutoff = 3.1
    result = stats_run(paths, cutoff=cutoff)
    zs, X, y = counts_and_energies(frames)
    want, *_ = np.linalg.lstsq(X, y, rcond=None)
    e0 = result["e0"]
    assert e0["method"] == "least squares" and e0["determined"] and e0["frames"] == len(y)
    assert list(e0["values"]) == [chemical_symbols[z] for z in zs]
    got = np.array(list(e0["values"].values()))
    assert np.allclose(got, want, rtol=1e-10, atol=0)
    # the energy per atom left after the E0s given
    residual = (y - X @ got) / X.sum(axis=1)
    after = result["energy_per_atom_after_e0"]
    assert after["count"] == len(y)
    assert after["mean"] == pytest.approx(np.mean(residual), rel=1e-9, abs=1e-12)
    assert after["std"] == pytest.approx(np.std(residual), rel=1e-9)
    forces = np.concatenate([a.calc.results["forces"] for a in frames
                             if a.calc is not None and "forces" in a.calc.results])
    assert result["force_norm"]["rms"] == pytest.approx(np.sqrt(np.mean(forces ** 2)), rel=1e-13)
    pairs = sum(len(ase_neighbor_list("i", a, cutoff)) for a in frames)
    assert result["average_neighbors"] == pytest.approx(pairs / sum(len(a) for a in frames),
                                                        rel=1e-15)
    # the same JSON whatever the partitions
    texts = {json.dumps(stats_run(paths, cutoff=cutoff, frames_per_partition=k))
             for k in (1, 7, 1000)}
    assert texts == {json.dumps(result)}


def test_compositions_that_do_not_determine_the_e0s(tmp_path):
    """Every frame Cu2O or Cu4O2: only 2 Cu + O is fixed; lstsq's answer is
    the solution of least norm, and the output says so."""
    from ase import Atoms
    from ase.calculators.singlepoint import SinglePointCalculator

    rng = np.random.default_rng(1)
    frames = []
    for k in range(12):
        n = 1 + k % 2
        atoms = Atoms("Cu2O" * n, positions=rng.uniform(0, 6, (3 * n, 3)), cell=np.eye(3) * 6,
                      pbc=True)
        atoms.calc = SinglePointCalculator(atoms, energy=float(-7.3 * n + rng.normal(0, 0.1)))
        frames.append(atoms)
    bio.write(tmp_path / "d.xyz", frames)
    result = stats_run([str(tmp_path / "d.xyz")])
    zs, X, y = counts_and_energies(frames)
    want, *_ = np.linalg.lstsq(X, y, rcond=None)
    assert not result["e0"]["determined"]
    assert np.allclose(list(result["e0"]["values"].values()), want, rtol=1e-10, atol=0)


def test_e0_options_and_text(data_set, tmp_path):
    paths, frames = data_set
    given = {"Cu": -3.5, "O": -4.25, "H": -1.0, "C": -2.0}
    result = stats_run(paths, e0=given)
    assert result["e0"] == {"method": "given", "frames": result["e0"]["frames"],
                            "values": {"H": -1.0, "C": -2.0, "O": -4.25, "Cu": -3.5}}
    zs, X, y = counts_and_energies(frames)
    w = np.array([given[s] for s in ("H", "C", "O", "Cu")])
    assert result["energy_per_atom_after_e0"]["mean"] == \
        pytest.approx(np.mean((y - X @ w) / X.sum(axis=1)), rel=1e-12)
    assert "e0" not in stats_run(paths, e0="none")
    with pytest.raises(ValueError, match="no reference energy for"):
        stats_run(paths, e0={"Cu": -3.5})
    out = run_cli("stats", *paths, "--cutoff", "3.1", "--e0", "Cu=-3.5,O=-4.25,H=-1,C=-2",
                  "--json", str(tmp_path / "s.json"))
    assert out.returncode == 0, out.stderr
    assert "E0s (given): H -1.0, C -2.0, O -4.25, Cu -3.5" in out.stdout
    assert "energy per atom after E0s" in out.stdout and "average neighbors" in out.stdout
    assert json.loads((tmp_path / "s.json").read_text())["e0"]["method"] == "given"
    out = run_cli("stats", *paths)
    assert out.returncode == 0 and "E0s (least squares over" in out.stdout
    for bad in ("Cu", "Cu=x", "Qq=1"):
        out = run_cli("stats", *paths, "--e0", bad)
        assert out.returncode == 1 and "--e0" in out.stderr, bad


@pytest.mark.cluster
def test_two_workers_give_the_same_numbers(data_set):
    paths, _ = data_set
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None,
                                       silence_logs=40)
    try:
        with distributed.Client(cluster, timeout="60s") as client:
            here = stats_run(paths, cutoff=3.1, frames_per_partition=5)
            there = stats_run(paths, cutoff=3.1, frames_per_partition=5,
                              scheduler=client.scheduler.address)
            assert len(client.scheduler_info()["workers"]) == 2
    finally:
        cluster.close(timeout=30)
    assert json.dumps(there) == json.dumps(here)
    assert here["e0"]["determined"]
