"""Whole frames written by format_frames: the bytes of ASE's extxyz writer
for random frames with every kind of info value, calculator results,
constraints and extra columns, whatever the thread count."""

import io
import os
import warnings

import ase.io
import numpy as np
import pytest
from ase import Atoms
from ase.calculators.singlepoint import SinglePointCalculator
from ase.constraints import FixAtoms, FixCartesian

from brellix import io as bio
from brellix._extxyz import format_frames

# Info values the compiled writer writes itself, one frame each.
EXPRESSIBLE = [
    "word", "two words", 'a "quoted" word', "it's", "{braces}", "[x]", "ünïcødé ✓", "",
    True, False, np.bool_(True), 0, -7, 2**63 - 1, -2**63, np.int32(-5), np.uint8(200),
    np.int64(2**62), 0.1, -0.0, 1e-5, 1e-4, 1e16, 1e15, 123456789.125, 5e-324, np.nan, np.inf,
    -np.inf, np.float64(2.5e-7), np.float32(0.1), np.float16(0.1), None,
    np.array([1.5, -2.0, 1e-5, np.nan]), np.array([1, 2, 3]), np.array([True, False]),
    np.array([0.25]), np.array([], dtype=float), np.arange(4, dtype=np.int8),
    np.array([0.1, 0.2], dtype=np.float32),
]
# Values written by ASE's own steps (JSON, objects, other shapes).
INEXPRESSIBLE = [
    [1, 2], {"a": 1}, (1.5,), np.arange(6.0).reshape(2, 3), np.array(1.5), 2**70,
    np.array(["a", "b"]), np.longdouble(0.5), np.complex128(1j), np.uint64(2**63),
    "bad \ud800 surrogate", np.array([1 + 2j]),
]
SPECIAL = [("stress", np.arange(9.0).reshape(3, 3)), ("virial", np.arange(9).reshape(3, 3)),
           ("Lattice", np.eye(3) * 2.5), ("stress", np.arange(6.0) * 0.1)]


def ase_bytes(images, **kwargs):
    out = io.StringIO()
    ase.io.write(out, images, format="extxyz", **kwargs)
    return out.getvalue().encode()


def ours_bytes(tmp_path, images, **kwargs):
    path = tmp_path / "ours.xyz"
    bio.write(path, images, **kwargs)
    return path.read_bytes()


def random_frame(rng, with_extras=True, mixes=False):
    """A random frame; with `mixes`, also keys and properties that are ints
    in some frames and floats in others, _JSON values, and properties that
    some frames lack."""
    n = int(rng.integers(1, 12))
    cell = [np.zeros((3, 3)), np.diag(rng.uniform(2, 9, 3)),
            rng.uniform(-5, 5, (3, 3)) * 10.0 ** rng.integers(-6, 18)][rng.integers(3)]
    atoms = Atoms(numbers=rng.integers(1, 100, n), positions=rng.normal(0, 10, (n, 3)),
                  cell=cell, pbc=[bool(b) for b in rng.integers(0, 2, 3)])
    keys = rng.choice(len(EXPRESSIBLE), size=int(rng.integers(0, 6)), replace=False)
    for k in keys:
        atoms.info[f"key{k}" if k % 3 else f"key {k}"] = EXPRESSIBLE[k]
    if rng.random() < 0.3:
        atoms.info.update([SPECIAL[rng.integers(len(SPECIAL))]])
    if with_extras and rng.random() < 0.5:
        atoms.arrays["count"] = rng.integers(-1000, 1000, n)
        atoms.arrays["flag"] = rng.random((n, 2)) < 0.5
        atoms.arrays["small"] = rng.normal(0, 1, n).astype(np.float32)
        atoms.arrays["col1"] = rng.normal(0, 1e-9, (n, 1))
    if with_extras and rng.random() < 0.4:
        results = {"energy": float(rng.normal()), "forces": rng.normal(0, 1, (n, 3))}
        if rng.random() < 0.5 and "stress" not in atoms.info:  # ASE refuses both
            results["stress"] = rng.normal(0, 1, 6 if rng.random() < 0.5 else (3, 3))
        if rng.random() < 0.3:
            results.update(free_energy=np.float64(rng.normal()), charges=rng.normal(0, 1, n),
                           magmom=1.0)
        atoms.calc = SinglePointCalculator(atoms, **results)
    if with_extras and rng.random() < 0.3:
        constraint = [FixAtoms(indices=[0]), FixCartesian(0, mask=[True, False, True])]
        atoms.set_constraint(constraint[: int(rng.integers(1, 3))])
    if mixes:
        if rng.random() < 0.6:
            atoms.info["mix"] = [int(rng.integers(-9, 9)), float(rng.normal())][rng.integers(2)]
        if rng.random() < 0.3:
            atoms.info["json"] = [[1, 2.5], {"unit": "eV", "n": [1, 2]}][rng.integers(2)]
        if rng.random() < 0.6:
            atoms.arrays["q"] = [rng.integers(-5, 5, n), rng.normal(0, 1, n)][rng.integers(2)]
        if rng.random() < 0.5:
            atoms.arrays["initial_magmoms"] = rng.normal(0, 1, n)
    return atoms


def random_frames(seed, count=40, with_extras=True, mixes=False):
    rng = np.random.default_rng(seed)
    return [random_frame(rng, with_extras, mixes) for _ in range(count)]


OPTIONS = [{}, {"write_info": False}, {"write_results": False}, {"plain": True},
           {"vec_cell": True}, {"comment": "a  comment  "},
           {"columns": ["positions", "symbols", "forces", "count"]}]


@pytest.mark.parametrize("seed", range(4))
def test_random_frames_write_ases_bytes(tmp_path, seed):
    images = random_frames(seed)
    assert ours_bytes(tmp_path, images) == ase_bytes(images)


@pytest.mark.parametrize("kwargs", OPTIONS, ids=str)
def test_options_write_ases_bytes(tmp_path, kwargs):
    images = random_frames(10, with_extras="columns" not in kwargs)
    if "columns" in kwargs:
        for k, atoms in enumerate(images):
            atoms.arrays["count"] = np.arange(len(atoms)) * k
            atoms.calc = SinglePointCalculator(atoms, forces=np.ones((len(atoms), 3)) * k)
    assert ours_bytes(tmp_path, images, **kwargs) == ase_bytes(images, **kwargs)


@pytest.mark.parametrize("values", [EXPRESSIBLE, INEXPRESSIBLE], ids=["ours", "ases"])
def test_each_info_value_writes_ases_bytes(tmp_path, values):
    images = []
    for value in values:
        atoms = Atoms("H2O", positions=np.arange(9.0).reshape(3, 3))
        atoms.info["value"] = value
        images.append(atoms)
    for key, value in SPECIAL:
        atoms = Atoms("Cu", cell=np.eye(3) * 3.6, pbc=True)
        atoms.info[key] = value
        images.append(atoms)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # ASE warns of values it skips, on both sides
        if values is INEXPRESSIBLE:  # the surrogate has no UTF-8: both refuse the file
            with pytest.raises(UnicodeEncodeError):
                ase_bytes(images)
            with pytest.raises(UnicodeEncodeError):
                ours_bytes(tmp_path, images)
            images = [a for a in images if "\ud800" not in str(a.info.get("value"))]
        assert ours_bytes(tmp_path, images) == ase_bytes(images)


# Halfway cases of the 8 decimals ASE writes (odd multiples of 2^-9, whose
# 9th decimal is a final 5; half of them round down to an even 8th digit),
# signed zeros, and values that round to a signed zero.
HALFWAY_AND_ZEROS = np.array([
    1, -1, 3, 5, -7, 9, 11, 13, 255, -257, 100001, 123457, 2**20 + 1, -(2**30 + 3),
]) * 2.0**-9
HALFWAY_AND_ZEROS = np.concatenate([HALFWAY_AND_ZEROS, [0.0, -0.0, -1e-300, 4e-9, -4e-9, -5e-9,
                                                        0.5e-8, 1.5e-8, -2.5e-8, -0.0]])


def test_halfway_values_and_signed_zeros_in_every_float_column(tmp_path):
    values = HALFWAY_AND_ZEROS
    n = len(values) // 3
    atoms = Atoms(numbers=np.arange(1, n + 1), positions=values[:3 * n].reshape(n, 3),
                  cell=values[:9].reshape(3, 3) + np.eye(3) * 5, pbc=[True, False, True])
    atoms.arrays["spin"] = values[::-1][:n].copy()
    atoms.arrays["moment"] = -values[:3 * n].reshape(n, 3)
    atoms.info.update(zero=-0.0, tie=values[0], ties=values[:4].copy())
    atoms.calc = SinglePointCalculator(atoms, energy=-0.0, forces=values[::-1][:3 * n]
                                       .reshape(n, 3).copy(), stress=values[:6].copy())
    expected = ase_bytes([atoms, atoms])
    assert b" -0.00000000 " in expected and b"0.00195312 " in expected
    for n_threads in (1, 2):
        assert ours_bytes(tmp_path, [atoms, atoms], n_threads=n_threads) == expected


def joined(pieces):
    return b"".join(bytes(piece) for piece in pieces)


def _simple_item(value, key="value"):
    symbols = np.array([[72, 0]], np.uint32)
    return ((np.zeros((3, 3)), {key: value}), [("species", "S", symbols)])


@pytest.mark.parametrize("key, value", [("value", v) for v in EXPRESSIBLE] + SPECIAL, ids=repr)
def test_expressible_values_need_no_fallback(key, value):
    # Written without the fallback (which would raise), as ASE writes the
    # same info (ASE's comment line, less its positions column and pbc).
    lines = joined(format_frames([_simple_item(value, key)])).split(b"\n")
    assert lines[0] == b"1" and lines[2] == b"H " and lines[3:] == [b""]
    assert lines[1].startswith(b"Properties=species:S:1 ")
    ours = lines[1].removeprefix(b"Properties=species:S:1 ")
    if key == "stress" and np.shape(value) == (6,):  # the engine writes the vector as given
        want = b'stress="' + " ".join(map(repr, map(float, value))).encode() + b'"'
    else:
        atoms = Atoms("H")
        atoms.info[key] = value
        theirs = ase_bytes(atoms).split(b"\n")[1]
        assert theirs.startswith(b"Properties=species:S:1:pos:R:3 ")
        assert theirs.endswith(b' pbc="F F F"')
        want = theirs.removeprefix(b"Properties=species:S:1:pos:R:3 ") \
            .removesuffix(b' pbc="F F F"')
    assert ours == want


@pytest.mark.parametrize("value", INEXPRESSIBLE, ids=repr)
def test_other_values_take_the_fallback(value):
    pieces = format_frames([_simple_item(value)], fallback=lambda k: f"frame {k}\n")
    assert joined(pieces) == b"frame 0\n"
    with pytest.raises(ValueError, match="frame 0"):
        format_frames([_simple_item(value)])


@pytest.mark.parametrize("key", ["\x1clead", "\tlead", "\xa0lead", "trail\n"])
def test_keys_that_ase_strips_take_the_fallback(tmp_path, key):
    value = None if key.startswith("trail") else 1
    assert joined(format_frames([_simple_item(value, key)], fallback=lambda k: "x")) == b"x"
    atoms = Atoms("H")
    atoms.info[key] = value
    atoms.info["pbc"] = None  # the frame ends with ASE's pbc, in the place of this key
    assert ours_bytes(tmp_path, atoms) == ase_bytes(atoms)


def test_same_bytes_for_any_thread_count(tmp_path):
    images = random_frames(20, count=30)
    big = Atoms(numbers=np.arange(9000) % 90 + 1, positions=np.linspace(-50, 50, 27000)
                .reshape(9000, 3), cell=np.eye(3) * 40, pbc=True)
    big.arrays["spin"] = np.arange(9000) % 7 - 3
    images[5:5] = [big, big.copy()]
    expected = ase_bytes(images)
    for n_threads in (1, 2, 3):
        assert ours_bytes(tmp_path, images, n_threads=n_threads) == expected


def test_fresh_frames_from_a_generator_are_batched_like_a_list(tmp_path):
    images = random_frames(21, count=40)
    expected = ase_bytes(images)
    for n_threads in (1, 2):
        fresh = bio.FreshFrames(atoms for atoms in images)
        assert ours_bytes(tmp_path, fresh, n_threads=n_threads) == expected


def test_row_ranges_and_threads_do_not_change_the_bytes():
    from brellix.io.frame_items import frame_item
    from brellix.io.writing import _WRITE_DEFAULTS

    items = [frame_item(atoms, _WRITE_DEFAULTS) for atoms in random_frames(30)]
    assert all(item is not None for item in items[:5])
    items = [item for item in items if item is not None]
    expected = joined(format_frames(items))
    assert expected == ase_bytes(random_frames(30))
    for rows_per_task in (1, 3, 17):
        for n_threads in (1, 2, 3):
            pieces = format_frames(items, n_threads, rows_per_task=rows_per_task)
            assert joined(pieces) == expected


def test_one_atoms_changed_between_frames_writes_each_state(tmp_path):
    def simulation(atoms):
        for step in range(4):
            atoms.positions += 0.5  # in place, as a simulation loop does
            atoms.info["step"] = step
            atoms.calc = SinglePointCalculator(atoms, energy=float(step),
                                               forces=np.full((len(atoms), 3), step))
            atoms.calc.results["forces"][0, 0] = -step
            yield atoms

    expected = ase_bytes(simulation(Atoms("H2O", positions=np.zeros((3, 3)))))
    assert expected.count(b"step=") == 4
    for n_threads in (1, 2):
        atoms = Atoms("H2O", positions=np.zeros((3, 3)))
        assert ours_bytes(tmp_path, simulation(atoms), n_threads=n_threads) == expected


def test_stream_gets_the_frames_before_a_failure():
    def images():
        yield from random_frames(40, count=3)
        raise RuntimeError("broken source")

    out = io.StringIO()
    with pytest.raises(RuntimeError, match="broken source"):
        bio.write_extxyz(out, images())
    assert out.getvalue().encode() == ase_bytes(random_frames(40, count=3))


@pytest.mark.parametrize("append", [False, True])
@pytest.mark.parametrize("n_threads", [1, 2])
def test_a_failure_after_whole_batches_leaves_the_file_as_it_was(tmp_path, append, n_threads):
    # 4,096 frames make a batch: the first is on disk when the last frame
    # (no "spin" array) fails, and the file must end as it began.
    path = tmp_path / "traj.xyz"
    bio.write(path, Atoms("CH4", positions=np.arange(15.0).reshape(5, 3)))
    before = path.read_bytes()
    good = Atoms("H2O", positions=np.arange(9.0).reshape(3, 3))
    good.arrays["spin"] = np.array([0.5, -0.5, 0.0])
    images = [good] * 5000 + [Atoms("H2O")]
    with pytest.raises(ValueError):
        bio.write(path, images, append=append, columns=["symbols", "positions", "spin"],
                  n_threads=n_threads)
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["traj.xyz"]


def test_bad_thread_count_is_refused_before_opening(tmp_path):
    path = tmp_path / "none.xyz"
    for bad in (0, 5000):
        with pytest.raises(ValueError, match="n_threads"):
            bio.write(path, Atoms("H"), n_threads=bad)
    assert not path.exists()
