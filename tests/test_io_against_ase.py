"""brellix.io, patch_ase() and the brellix command against ASE's own behaviour."""

import io

import numpy as np
import pytest
from ase import Atoms
from ase.build import bulk, molecule
from ase.calculators.singlepoint import SinglePointCalculator
from ase.constraints import FixAtoms
import ase.io

import brellix
from brellix import io as bio
from cli_runner import run_cli
from frame_compare import same_atoms


def trajectory():
    rng = np.random.default_rng(3)
    frames = []
    cu = bulk("Cu", "fcc", a=3.6).repeat((3, 2, 2))
    cu.rattle(0.05, seed=1)
    cu.calc = SinglePointCalculator(cu, energy=-12.5, forces=rng.normal(size=(len(cu), 3)),
                                    stress=rng.normal(size=6))
    cu.info.update(step=7, temperature=300.5, label="md run", flags=[1, 2, 3], ok=True)
    cu.arrays["tag_int"] = rng.integers(-5, 5, size=len(cu))
    cu.arrays["spin"] = rng.normal(size=len(cu))
    cu.arrays["active"] = rng.integers(0, 2, size=len(cu)).astype(bool)
    frames.append(cu)
    water = molecule("H2O")  # no cell, no pbc
    water.set_constraint(FixAtoms(indices=[0]))
    frames.append(water)
    slab = Atoms("Au4", positions=rng.uniform(0, 4, (4, 3)), cell=[4, 4, 12], pbc=[True, True, False])
    slab.arrays["kind"] = np.array(["a", "bb", "c", "dd"])  # a second string column
    frames.append(slab)
    frames.append(Atoms())  # an empty frame
    return frames


def ase_text(images, **kwargs):
    buf = io.StringIO()
    ase.io.write(buf, images, format="extxyz", **kwargs)
    return buf.getvalue()


def brellix_text(images, **kwargs):
    buf = io.StringIO()
    bio.write_extxyz(buf, images, **kwargs)
    return buf.getvalue()


@pytest.mark.parametrize("kwargs", [{}, {"plain": True}, {"write_results": False},
                                    {"columns": ["symbols", "positions", "spin"]},
                                    {"vec_cell": True}])
def test_written_files_are_byte_identical(kwargs):
    images = trajectory()
    if "columns" in kwargs:
        images = images[:1]
    if kwargs.get("vec_cell"):
        images = [images[0], images[2]]
    assert brellix_text(images, **kwargs) == ase_text(images, **kwargs)


def test_nan_is_written_as_ase_writes_it():
    atoms = molecule("H2O")
    atoms.positions[1, 2] = np.nan
    assert brellix_text(atoms) == ase_text(atoms)


def test_read_gives_the_same_atoms_as_ase(tmp_path):
    path = tmp_path / "traj.xyz"
    path.write_text(ase_text(trajectory()))
    ours = bio.read(path, ":")
    theirs = ase.io.read(path, ":", format="extxyz")
    assert len(ours) == len(theirs) == 4
    for a, b in zip(ours, theirs):
        same_atoms(a, b)
    same_atoms(bio.read(path), theirs[-1])
    same_atoms(bio.read(path, 1), theirs[1])
    assert [len(a) for a in bio.read(path, "1::2")] == [len(theirs[1]), len(theirs[3])]


def test_iread_streams_frames(tmp_path):
    path = tmp_path / "many.xyz"
    atoms = bulk("Si", cubic=True)
    ase.io.write(path, [atoms] * 50, format="extxyz")
    stream = bio.iread(path)
    first = next(stream)
    assert len(first) == 8
    assert sum(1 for _ in stream) == 49


@pytest.mark.parametrize("damage, line, token", [
    (lambda lines: lines.__setitem__(4, lines[4].replace(lines[4].split()[2], "1.2.3")), 5, '"1.2.3"'),
    (lambda lines: lines.__setitem__(3, "Cu 0.0"), 4, None),
])
def test_malformed_files_name_the_line(tmp_path, damage, line, token):
    from ase.io.extxyz import XYZError

    lines = ase_text(bulk("Cu", "fcc", a=3.6).repeat(2)).splitlines()
    damage(lines)
    path = tmp_path / "bad.xyz"
    path.write_text("\n".join(lines) + "\n")
    with pytest.raises(XYZError) as err:
        bio.read(path)
    assert f"bad.xyz:{line}:" in str(err.value)
    if token:
        assert token in str(err.value)


def test_truncated_file_is_an_error(tmp_path):
    from ase.io.extxyz import XYZError

    path = tmp_path / "short.xyz"
    path.write_text("\n".join(ase_text(bulk("Cu").repeat(2)).splitlines()[:5]) + "\n")
    with pytest.raises(XYZError):
        bio.read(path)


def test_ase_plugin_format(tmp_path):
    from ase.io.formats import ioformats

    # The README's format="brellix-extxyz": a capability we ship, so a
    # missing entry point fails here rather than skipping.
    assert "brellix-extxyz" in ioformats, "the ase.ioformats entry point is not installed"
    path = tmp_path / "p.xyz"
    images = trajectory()[:2]
    ase.io.write(path, images, format="brellix-extxyz")
    assert path.read_text() == ase_text(images)
    back = ase.io.read(path, ":", format="brellix-extxyz")
    for a, b in zip(back, ase.io.read(path, ":", format="extxyz")):
        same_atoms(a, b)


def test_patch_ase_keeps_results():
    import ase.neighborlist as nl

    atoms = bulk("Cu", "fcc", a=3.6).repeat(3)
    images = trajectory()[:2]
    original = nl.neighbor_list
    before_pairs = original("ijS", atoms, 3.0)
    before_text = ase_text(images)
    brellix.patch_ase()
    try:
        assert nl.neighbor_list is not original
        assert nl.neighbor_list.__module__.startswith("brellix.")
        after_pairs = nl.neighbor_list("ijS", atoms, 3.0)
        # the same pairs in ASE's order
        assert all(np.array_equal(a, b) for a, b in zip(after_pairs, before_pairs))
        assert ase_text(images) == before_text
        back = ase.io.read(io.StringIO(before_text), ":", format="extxyz")
        assert len(back) == 2
    finally:
        brellix.unpatch_ase()
    assert nl.neighbor_list is not brellix.neighborlist.neighbor_list


def test_cli_help_and_errors(tmp_path):
    out = run_cli("--help")
    assert out.returncode == 0 and "bench" in out.stdout and "convert" in out.stdout
    for sub in ("bench", "neighbors", "convert"):
        assert run_cli(sub, "--help").returncode == 0
    bad = tmp_path / "bad.xyz"
    bad.write_text("2\nProperties=species:S:1:pos:R:3\nH 0 0 0\nH x 0 0\n")
    out = run_cli("neighbors", str(bad), "--cutoff", "1.0")
    assert out.returncode == 1
    assert out.stderr.strip().count("\n") == 0 and "bad.xyz:4" in out.stderr and '"x"' in out.stderr
    missing = run_cli("convert", str(tmp_path / "nope.xyz"), str(tmp_path / "out.xyz"))
    assert missing.returncode == 1 and missing.stderr.startswith("brellix: error:")


def test_cli_neighbors_convert_and_bench(tmp_path):
    path = tmp_path / "in.xyz"
    images = trajectory()[:2]
    ase.io.write(path, images, format="extxyz")
    out = run_cli("neighbors", str(path), "--cutoff", "3.0")
    assert out.returncode == 0
    rows = out.stdout.splitlines()[1:]
    assert len(rows) == 2 and rows[0].split()[1] == str(len(images[0]))
    target = tmp_path / "out.xyz"
    assert run_cli("convert", str(path), str(target)).returncode == 0
    # the same file as ASE's own read-then-write (which turns the JSON list in
    # the info into an array, written back as "1 2 3")
    assert target.read_text() == ase_text(ase.io.read(path, ":", format="extxyz"))
    bench = run_cli("bench", str(path))
    assert bench.returncode == 0, bench.stdout + bench.stderr
    assert "NO" not in bench.stdout.split()
