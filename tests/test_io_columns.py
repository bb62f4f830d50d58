"""brellix.io.read_columns: frames as columns against the Atoms brellix.io.read
gives (every info and array type, calculator results, keys missing from
some frames), frame selections, threads and block boundaries, writing the
columns back; every kind of file read reads (missing properties, ints and
floats of one key, _JSON values, changing shapes, Z columns, empty frames,
VEC lines) against read and ASE; keys in few frames under a CPU limit."""

import io
import pickle

import ase.io
import numpy as np
import pytest
from ase import Atoms
from ase.calculators.singlepoint import SinglePointCalculator
from ase.constraints import FixAtoms

from bounded import run_bounded
from brellix import io as bio
from brellix.io import columns, source
from frame_compare import same_atoms
from test_engine_writing import random_frames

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


H2 = "2\nProperties=species:S:1:pos:R:3{props} {comment}\nH 0 0 0{a}\nH 0 0 1{b}\n"


def h2(comment="", props="", a="", b=""):
    return H2.format(comment=comment, props=props, a=a, b=b)


def ase_text(images):
    out = io.StringIO()
    ase.io.write(out, images, format="extxyz")
    return out.getvalue()


def empty_frames():
    water = Atoms("H2O", positions=[[0, 0, 0], [0, 0, 1], [0, 1, 0]])
    return ase_text([Atoms(), water, Atoms(cell=np.eye(3) * 2, pbc=True)])


# One small file per kind of frame the columns once refused (and a few
# neighbours), each with the column types it must give.
FILES = {
    "missing_forces": (h2("energy=-1.5") + h2("energy=-3", ":forces:R:3", " .1 .2 .3", " 0 0 -1"),
                       {"forces": "float64"}),
    "missing_magmoms_masses": (
        h2("", ":initial_magmoms:R:1:masses:R:1", " 1.0 1.008", " -1.0 1.008")
        + h2("", ":masses:R:1", " 1.008", " 1.008") + h2("", ":dft_forces:R:3", " 1 2 3", " 4 5 6"),
        {"initial_magmoms": "float64", "masses": "float64", "dft_forces": "float64"}),
    "int_float_info": (h2('mu=0 Energy="123.45"') + h2('mu=1.6256 Energy="0"'),
                       {"mu": "float64", "Energy": "float64"}),
    "int_float_property": (h2("", ":q:I:1", " 1", " 2") + h2("", ":q:R:1", " 1.5", " -0.0"),
                           {"q": "float64"}),
    "json": (h2('units="_JSON {\\"energy\\": \\"eV\\"}" calc="_JSON [1, 2.5, null]"')
             + h2('units="_JSON {\\"energy\\": \\"Ha\\"}"'), {"units": "object", "calc": "object"}),
    "shape_change": (h2('kpts="1 2 3"') + h2('kpts="1 2"') + h2("kpts=4"), {"kpts": "object"}),
    "text_and_number": (h2("tag=abc") + h2("tag=1") + h2("tag=T"), {"tag": "object"}),
    "int_beyond_float": (h2("n=9007199254740993") + h2("n=1.5") + h2("m=-9223372036854775808")
                         + h2("m=0.5"), {"n": "object", "m": "object"}),
    "z_column": ("2\nProperties=species:S:1:pos:R:3:Z:I:1\nH 0 0 0 1\nO 0 0 1 8\n" + h2(), {}),
    "empty_frames": (empty_frames(), {}),
    "vec_lines": ("1\nProperties=species:S:1:pos:R:3 pbc=\"T F F\"\nH 0 0 0\nVEC1 3 0 0\n"
                  + h2("a=1"), {"comment": "<U42", "a": "int64"}),
    "move_mask_vel_json": (
        "2\nProperties=species:S:1:pos:R:3:vel:R:3:move_mask:L:3 a=1\nH 0 0 0 1 2 3 T F T\n"
        "H 0 0 1 1 2 3 F F F\n" + h2('b="_JSON {}"', ":move_mask:L:1", " T", " F"),
        {"vel": "float64", "move_mask": "object", "b": "object"}),
    "non_ascii_comment": (h2("comment=héllo") + h2("x=1"), {"comment": "<U5"}),
    "property_changes_type": (h2("", ":t:S:1", " a", " b") + h2("", ":t:R:1", " 1", " 2")
                              + h2("", ":t:R:2", " 1 2", " 3 4"), {"t": "object"}),
    "stress_in_one_frame": (h2('stress="1 0 0 0 1 0 0 0 1" energy=1') + h2("energy=2"),
                            {"stress": "int64", "energy": "int64"}),
    "count_line_the_scanner_leaves": (  # the rest of the file goes to the line reader
        h2("a=1") + "+2\nProperties=species:S:1:pos:R:3 a=2.5\nH 0 0 0\nH 0 0 1\n" + h2("a=3"),
        {"a": "float64"}),
    "key_order_changes": (h2("a=1 b=2") + h2("b=3 a=4.5") + h2("c=1"), {"a": "float64"}),
}


def check_columns(path, dtypes=None):
    """read_columns against brellix.io.read and ase.io.read frame by frame
    (values, types, which frames have each key), and written back."""
    cols = bio.read_columns(path)
    frames = bio.read(path, ":")
    theirs = ase.io.read(path, ":")
    assert len(cols) == len(frames) == len(theirs)
    for k, (atoms, ase_atoms) in enumerate(zip(frames, theirs)):
        same_atoms(cols[k], atoms, f"cols[{k}]")
        same_atoms(cols[k], ase_atoms, f"cols[{k}] and ASE")
        results = atoms.calc.results if atoms.calc else {}
        for key, present in cols.present.items():
            has = key in atoms.info or key in results or key in atoms.arrays or \
                (key == "move_mask" and bool(atoms.constraints))
            assert bool(present[k]) == has, (k, key)
    columns = {**cols.info, **cols.arrays, **cols.calc}
    for key, dtype in (dtypes or {}).items():
        assert columns[key].dtype == np.dtype(dtype), key
    for key, ints in cols.ints.items():  # ints marked where the file had them
        values = [{**a.arrays, **(a.calc.results if a.calc else {}), **a.info}.get(key)
                  for a in frames]
        assert [bool(ints[k]) for k in range(len(frames))] == \
            [np.asarray(v).dtype.kind == "i" for v in values], key
    out = path.parent / "written"
    out.mkdir(exist_ok=True)
    bio.write(out / "from_columns.xyz", cols)
    bio.write(out / "from_atoms.xyz", frames)
    assert (out / "from_columns.xyz").read_bytes() == (out / "from_atoms.xyz").read_bytes()
    return cols


@pytest.mark.parametrize("case", sorted(FILES))
def test_every_file_read_reads_is_columns(tmp_path, case, monkeypatch):
    text, dtypes = FILES[case]
    path = tmp_path / f"{case}.xyz"
    path.write_text(text)
    check_columns(path, dtypes)
    monkeypatch.setattr(source, "_BLOCK", 40)  # a block a frame or less
    check_columns(path, dtypes)


@pytest.mark.parametrize("seed", range(3))
def test_random_frames_with_mixes_are_columns(tmp_path, seed, monkeypatch):
    path = tmp_path / "mixed.xyz"
    bio.write(path, random_frames(seed, count=30, mixes=True))
    cols = check_columns(path)
    assert "mix" in cols.ints and "q" in cols.ints and cols.info["json"].dtype == object
    again = pickle.loads(pickle.dumps(cols))  # as Dask sends them to and from workers
    for k in range(len(cols)):
        same_atoms(again[k], cols[k], f"unpickled[{k}]")
    monkeypatch.setattr(source, "_BLOCK", 1500)  # keys that change from block to block
    check_columns(path)


@pytest.mark.parametrize("run, foreseen", [(300, None), (1 << 20, None), (1 << 20, (1, 1)),
                                           (300, (10**4, 10**6))])
def test_columns_sized_beforehand_or_grown_are_the_same(tmp_path, run, foreseen, monkeypatch):
    # A file's columns are made at the size foreseen from its first frames
    # and its length, and trimmed at the end; a stream's grow as frames
    # come, and so do a file's beyond a size foreseen too small. Properties
    # that come late, go away or change type, frames left to the line
    # reader, blocks parsed in runs of `run` bytes: read's frames every
    # way, in the same key order.
    frames = column_frames(1, 25) + random_frames(2, count=30, mixes=True) + \
        column_frames(3, 25, missing=0.6)
    for atoms in frames[40:]:
        atoms.arrays.pop("tag_i", None)
    path = tmp_path / "changing.xyz"
    bio.write(path, frames)
    monkeypatch.setattr(source, "_BLOCK", 3000)
    monkeypatch.setattr(columns, "_RUN", run)
    if foreseen is not None:
        monkeypatch.setattr(columns, "_foreseen_size", lambda *args: foreseen)
    size = path.stat().st_size
    with source.open_file(str(path)) as stream:
        assert source.bytes_ahead(stream) == size
    with source.open_window(str(path), 100, size) as stream:
        assert source.bytes_ahead(stream) == size - 100
    assert source.bytes_ahead(io.BytesIO(b"")) is None
    sized = check_columns(path)
    grown = bio.read_columns(io.BytesIO(path.read_bytes()))
    window = bio.read_columns(path, "20:70:3", frame_index=bio.FrameIndex.build(path))
    for k, atoms in enumerate(bio.read(path, "20:70:3")):
        same_atoms(window[k], atoms, f"window[{k}]")
    assert [list(c) for c in (grown.info, grown.arrays, grown.calc)] == \
        [list(c) for c in (sized.info, sized.arrays, sized.calc)]
    for k in range(len(frames)):
        same_atoms(grown[k], sized[k], f"grown[{k}]")
    for key in sized.present:
        assert np.array_equal(grown.present[key], sized.present[key]), key


def test_a_malformed_frame_raises_what_read_raises(tmp_path):
    path = tmp_path / "data.xyz"
    path.write_text(h2("energy=2") + "2\nProperties=species:S:1:pos:R:3\nH 0 0 x\nH 0 0 1\n")
    with pytest.raises(bio.XYZValueError, match="data.xyz:7: cannot parse"):
        bio.read_columns(path)
    assert len(bio.read_columns(path, 0)) == 1  # the frame before it reads


def test_a_key_in_few_frames_costs_only_those_frames():
    # 8,000 one-atom frames, each with its own key: bounded by CPU time and
    # memory in a child, far below what frames x keys would cost.
    out = run_bounded("""
        import json, os, resource, tempfile
        from brellix import io as bio
        path = os.path.join(tempfile.mkdtemp(), "rare.xyz")
        with open(path, "w") as f:
            for k in range(8000):
                f.write(f"1\\nProperties=species:S:1:pos:R:3 key{k}={k}.5 energy={k}\\n"
                        f"H 0 0 {k}\\n")
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        cols = bio.read_columns(path)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        sub = cols[4000:4002]
        print(json.dumps([len(cols), len(cols.info), float(cols[123].info["key123"]),
                          list(sub[1].info), bool(cols.present["key7"][7]),
                          bool(cols.present["key7"][8]), grown]))
    """, cpu_seconds=8)
    assert out[:6] == [8000, 8000, 123.5, ["key4001"], True, False]
    assert out[6] < 200 * 1024  # kB: far below 8,000 x 8,000 values


def test_slices_and_edits_of_the_columns(tmp_path):
    path = tmp_path / "data.xyz"
    bio.write(path, column_frames(2, 6))
    cols = bio.read_columns(path)
    sub = cols[0:2]
    assert isinstance(sub, bio.FrameColumns) and len(sub) == 2
    same_atoms(sub[1], bio.read(path, 1))
    for mapping, key in ((cols.info, "step"), (cols.arrays, "tag_i"), (cols.present, "step")):
        with pytest.raises(TypeError, match="is read-only"):
            mapping[key] = None
        with pytest.raises(TypeError, match="is read-only"):
            del mapping[key]
    with pytest.raises(KeyError, match="FrameColumns.info has no key 'nope'"):
        cols.info["nope"]
    # values edited in place are what cols[k] and write give
    cols.arrays["tag_i"][:] = 7
    cols.calc["energy"][1] = 0.25
    assert (cols[1].arrays["tag_i"] == 7).all() and cols[1].get_potential_energy() == 0.25
    bio.write(tmp_path / "edited.xyz", cols)
    assert bio.read(tmp_path / "edited.xyz", 1).get_potential_energy() == 0.25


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


@pytest.mark.parametrize("letter", ["R", "I", "L", "S"])
def test_the_column_type_table_is_what_reading_gives(tmp_path, letter):
    from brellix.io.column_types import BY_LETTER

    value = {"R": "1.5", "I": "-3", "L": "T", "S": "x"}[letter]
    path = tmp_path / "t.xyz"
    path.write_text(h2("", f":p:{letter}:1", f" {value}", f" {value}"))
    want = BY_LETTER[letter].dtype
    assert bio.read(path).arrays["p"].dtype == want
    assert bio.read_columns(path)[0].arrays["p"].dtype == want


@pytest.mark.parametrize("index, expected", [(":", range(0, 120)), ("::3", range(0, 120, 3)),
                                             ("10:40", range(10, 40)), ("100:", range(100, 120))])
def test_a_files_size_is_foreseen_from_its_first_frames(tmp_path, index, expected, monkeypatch):
    # Frames alike in size: what the first block foresees covers every
    # frame chosen (so nothing is moved as parts come) and is not far over.
    path = tmp_path / "alike.xyz"
    rng = np.random.default_rng(4)
    frames = []
    for _ in range(120):
        atoms = Atoms("Cu4", positions=rng.normal(0, 2, (4, 3)), cell=3.6 * np.eye(3), pbc=True)
        atoms.calc = SinglePointCalculator(atoms, energy=float(rng.normal()),
                                           forces=rng.normal(0, 1, (4, 3)))
        frames.append(atoms)
    bio.write(path, frames)
    natoms = [len(a) for a in bio.read(path, ":")]
    monkeypatch.setattr(source, "_BLOCK", 20000)  # about 30 frames a block
    seen = []

    def foreseen(*args):
        seen.append(columns_foreseen(*args))
        return seen[-1]

    columns_foreseen = columns._foreseen_size
    monkeypatch.setattr(columns, "_foreseen_size", foreseen)
    cols = bio.read_columns(path, index)
    frames, atoms = len(expected), sum(natoms[k] for k in expected)
    assert len(cols) == frames and len(seen) == 1
    assert frames <= seen[0][0] <= 1.1 * frames + 2, seen
    assert atoms <= seen[0][1] <= 1.1 * atoms + 50, seen
