"""brellix.io.read_columns: frames as columns against the Atoms brellix.io.read
gives (every info and array type, calculator results, keys missing from
some frames), frame selections, threads and block boundaries, writing the
columns back, and the frames columns cannot hold."""

import numpy as np
import pytest
from ase import Atoms
from ase.calculators.singlepoint import SinglePointCalculator
from ase.constraints import FixAtoms

from brellix import io as bio
from brellix.io import source
from frame_compare import same_atoms

# Per key: the value of frame k (one kind a key, as a data set has them).
INFO = {
    "step": lambda rng, k: k,
    "temperature": lambda rng, k: float(rng.normal(300, 20)),
    "config_type": lambda rng, k: ["bulk", "slab", "cluster_with_long_name"][k % 3],
    "converged": lambda rng, k: bool(k % 2),
    "kpts": lambda rng, k: rng.integers(1, 9, 3),
    "dipole_guess": lambda rng, k: rng.normal(0, 1, 3),
    "mask3": lambda rng, k: rng.integers(0, 2, 3).astype(bool),
    "virial": lambda rng, k: rng.normal(0, 1, (3, 3)),
    "signed_zero": lambda rng, k: -0.0 if k % 2 else 0.0,
}


def column_frames(seed, count, missing=0.2):
    """Frames sharing one set of properties; each info key is left out of a
    frame now and then."""
    rng = np.random.default_rng(seed)
    frames = []
    for k in range(count):
        n = int(rng.integers(1, 9))
        atoms = Atoms(symbols=rng.choice(["H", "C", "O", "Cu"], size=n).tolist(),
                      positions=rng.normal(0, 4, (n, 3)), cell=rng.normal(0, 4, (3, 3)),
                      pbc=[bool(b) for b in rng.integers(0, 2, 3)])
        for key, value in INFO.items():
            if rng.random() >= missing:
                atoms.info[key] = value(rng, k)
        atoms.arrays["tag_i"] = rng.integers(-5, 5, n).astype(np.int32)
        atoms.arrays["flag"] = rng.integers(0, 2, (n, 2)).astype(bool)
        atoms.arrays["label"] = np.array([f"s{v}é" for v in range(n)], dtype=object)
        atoms.set_initial_charges(rng.normal(0, 1, n))
        atoms.set_constraint(FixAtoms(indices=[0]))
        atoms.calc = SinglePointCalculator(atoms, energy=float(rng.normal()),
                                           forces=rng.normal(0, 1, (n, 3)),
                                           stress=rng.normal(0, 1, 6),
                                           charges=rng.normal(0, 1, n))
        frames.append(atoms)
    return frames


@pytest.fixture(scope="module")
def column_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("columns") / "data.xyz"
    bio.write(path, column_frames(5, 90))
    return path


@pytest.mark.parametrize("n_threads", [1, 3])
def test_columns_hold_the_frames_read_gives(column_file, n_threads, monkeypatch):
    monkeypatch.setattr(source, "_BLOCK", 1500)  # frames straddle many blocks
    cols = bio.read_columns(column_file, n_threads=n_threads)
    frames = bio.read(column_file, ":")
    assert len(cols) == len(frames) == 90
    for k, atoms in enumerate(frames):
        same_atoms(cols[k], atoms)
    # the columns themselves, against the frames' values
    assert np.array_equal(cols.natoms, [len(a) for a in frames])
    assert np.array_equal(cols.offsets[1:], np.cumsum(cols.natoms))
    assert np.array_equal(cols.positions, np.concatenate([a.positions for a in frames]))
    assert np.array_equal(cols.cell, [a.cell.array for a in frames])
    assert np.array_equal(cols.pbc, [a.pbc for a in frames])
    assert cols.info["step"].dtype == np.int64 and cols.info["config_type"].dtype.kind == "U"
    assert cols.info["converged"].dtype == bool and cols.info["virial"].shape == (90, 3, 3)
    assert cols.arrays["tag_i"].dtype == np.int32 and cols.arrays["flag"].shape[1] == 2
    assert sorted(cols.calc) == ["charges", "energy", "forces", "stress"]
    assert cols.calc["stress"].shape == (90, 6)
    for key in INFO:
        present = cols.present[key]
        assert np.array_equal(present, [key in a.info for a in frames]) and not present.all()
    # a fill where a key is missing, bit for bit where it is present
    zero = cols.info["signed_zero"]
    assert np.isnan(zero[~cols.present["signed_zero"]]).all()
    want = [a.info["signed_zero"] for a in frames if "signed_zero" in a.info]
    assert zero[cols.present["signed_zero"]].view(np.uint64).tolist() == \
        np.array(want).view(np.uint64).tolist()


@pytest.mark.parametrize("index", [0, 7, -1, -90, slice(None), slice(5, 40, 3), "10:",
                                   slice(None, None, -4), slice(-10, -3), "80:200", 89])
def test_selections_match_read(column_file, index):
    cols = bio.read_columns(column_file, index)
    want = bio.read(column_file, index)
    want = [want] if isinstance(want, Atoms) else want
    assert len(cols) == len(want)
    for k, atoms in enumerate(want):
        same_atoms(cols[k], atoms)
    everything = bio.read_columns(column_file)
    picked = everything.select(index)
    assert len(picked) == len(want)
    for k, atoms in enumerate(want):
        same_atoms(picked[k], atoms)


def test_an_index_out_of_range(column_file):
    for index in (90, -91):
        with pytest.raises(IndexError, match="has 90 frames"):
            bio.read_columns(column_file, index)


def test_columns_write_the_bytes_of_their_frames(column_file, tmp_path):
    cols = bio.read_columns(column_file, "::2")
    bio.write(tmp_path / "from_columns.xyz", cols)
    bio.write(tmp_path / "from_atoms.xyz", bio.read(column_file, "::2"))
    ours, theirs = tmp_path / "from_columns.xyz", tmp_path / "from_atoms.xyz"
    assert ours.read_bytes() == theirs.read_bytes()


FRAME = "2\nProperties=species:S:1:pos:R:3 {comment}\nH 0 0 0\nH 0 0 1\n"


@pytest.mark.parametrize("second, cls, fragment", [
    # a key that changes its type between frames
    ("energy=1.5", bio.XYZError, "data.xyz:5: 'energy' cannot be read as a column"),
    # a property missing from a frame
    ("2\nProperties=species:S:1:pos:R:3:q:R:1 \nH 0 0 0 1\nH 0 0 1 2\n", bio.XYZError,
     "data.xyz:5: 'q' cannot be read as a column"),
    # frames only the line reader reads
    ('data="_JSON [1, 2]"', bio.XYZError, "data.xyz:5: key 'data' holds a _JSON value"),
    ("VEC", bio.XYZError, "data.xyz:5: the frame gives its cell as VEC lines"),
    # a malformed frame gives the error reading it gives
    ("2\nProperties=species:S:1:pos:R:3\nH 0 0 x\nH 0 0 1\n", bio.XYZValueError,
     "data.xyz:7: cannot parse"),
])
def test_frames_columns_cannot_hold_name_file_line_and_key(tmp_path, second, cls, fragment):
    first = FRAME.format(comment="energy=2")
    if second == "VEC":
        second = "1\nProperties=species:S:1:pos:R:3 pbc=\"T F F\"\nH 0 0 0\nVEC1 3 0 0\n"
    elif not second.startswith("2\n"):
        second = FRAME.format(comment=second)
    path = tmp_path / "data.xyz"
    path.write_text(first + second)
    with pytest.raises(cls) as info:
        bio.read_columns(path)
    assert fragment in str(info.value)
    assert len(bio.read_columns(path, 0)) == 1  # the frame before it reads


CUTOFFS = {"scalar": 2.5, "radii": "per atom",
           "pairs": {("H", "C"): 1.2, (6, 8): 2.6, ("O", "O"): 3.0, ("Cu", "Cu"): 2.8}}


@pytest.mark.parametrize("form", sorted(CUTOFFS))
def test_neighbor_lists_straight_from_columns(column_file, form):
    from brellix.neighborlist import neighbor_list_batch

    cols = bio.read_columns(column_file)
    frames = bio.read(column_file, ":")
    cutoff = CUTOFFS[form]
    if form == "radii":
        radii = np.random.default_rng(3).uniform(0.4, 1.6, len(cols.numbers))
        cutoff, per_frame = radii, [radii[a:b] for a, b in zip(cols.offsets, cols.offsets[1:])]
    else:
        per_frame = cutoff
    for threads in (1, 3):
        got = neighbor_list_batch("ijdDS", cols, cutoff, n_threads=threads)
        want = neighbor_list_batch("ijdDS", frames, per_frame, n_threads=1, concatenate=True)
        assert sorted(got) == sorted(want) and len(want["i"]) > 0
        for key in want:
            assert got[key].dtype == want[key].dtype and np.array_equal(got[key], want[key])


@pytest.mark.parametrize("dtype", [np.float32, np.int64])
def test_a_batch_from_columns_takes_positions_of_any_real_dtype(column_file, dtype):
    from brellix.neighborlist import neighbor_list, neighbor_list_batch

    cols = bio.read_columns(column_file)
    frames = bio.read(column_file, ":")
    cols.positions = (cols.positions * (10 if dtype is np.int64 else 1)).astype(dtype)
    cols.cell = cols.cell.astype(np.float32)
    got = neighbor_list_batch("ijdDS", cols, 2.5)
    assert len(got["i"]) > 0
    for k, atoms in enumerate(frames):  # neighbor_list takes the same arrays
        atoms.positions = cols.positions[cols.offsets[k]:cols.offsets[k + 1]]
        atoms.cell = cols.cell[k]
        want = neighbor_list("ijdDS", atoms, 2.5, n_threads=1)
        mine = got["structure"] == k
        assert mine.sum() == len(want[0])
        for key, value in zip("ijdDS", want):
            part = got[key][mine] - (cols.offsets[k] if key in "ij" else 0)
            assert np.array_equal(part, value), key


def test_a_batch_from_columns_checks_each_frame(column_file):
    from brellix.neighborlist import neighbor_list_batch

    cols = bio.read_columns(column_file, ":4")
    cols.cell[2, 0, 0] = np.nan
    with pytest.raises(np.linalg.LinAlgError, match=r"^images\[2\]: the cell has a non-finite"):
        neighbor_list_batch("ij", cols, 2.0)
    cols.cell[2] = [[3.0, 0, 0], [6.0, 0, 0], [0, 0, 3.0]]  # singular
    with pytest.raises(np.linalg.LinAlgError, match=r"^images\[2\]: Cell matrix is singular"):
        neighbor_list_batch("ij", cols, 2.0)
