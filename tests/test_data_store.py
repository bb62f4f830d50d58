"""brellix.data's column store: packed frames read back as brellix.io.read
gives them (through the store and through NumPy alone), unpacked to the
bytes brellix.io.write gives, packed in chunks whatever their size, never
left half written, and a damaged store refused with the reason."""

import gzip
import json
import os
import pickle
import shutil

import numpy as np
import pytest
from ase import Atoms

import brellix.data as bd
from brellix import io as bio
from brellix.data import store as store_module
from cli_runner import run_cli
from frame_compare import same_atoms
from test_data_dataset import assert_frame_is, training_frames, two_files


@pytest.fixture(scope="module")
def packed(tmp_path_factory):
    folder = tmp_path_factory.mktemp("store")
    paths = two_files(folder, training_frames(seed=2, count=9), 8)
    store = bd.pack(paths, folder / "data.columns")
    return folder, paths, store


def read_all(paths):
    return [a for p in paths for a in bio.read(p, ":")]


def test_a_store_holds_the_frames_read_gives(packed):
    _, paths, store = packed
    frames = read_all(paths)
    cols = bd.open_columns(store)
    assert len(cols) == len(frames) == 21
    for mapped in (cols.positions, cols.calc["energy"], cols.arrays["label"]):
        assert isinstance(mapped.base, np.memmap) and not mapped.flags.writeable
    for k in [*range(len(frames)), -1]:  # random access, no parsing
        same_atoms(cols[k], frames[k], f"frame {k}")
    for k, atoms in enumerate(bio.FrameColumns.open(store)):
        same_atoms(atoms, frames[k], f"FrameColumns.open frame {k}")
    picked = cols.select([5, 0, 1])
    for n, k in enumerate([5, 0, 1]):
        same_atoms(picked[n], frames[k], f"select {k}")
    again = pickle.loads(pickle.dumps(cols))  # the folder, opened again
    same_atoms(again[3], frames[3])


def test_numpy_alone_reads_a_store(packed):
    """The layout the module's docstring (and the README) describes."""
    _, paths, store = packed
    frames = read_all(paths)
    manifest = json.load(open(os.path.join(store, "manifest.json")))
    columns = {(c["group"], c["name"]): c for c in manifest["columns"]}

    def load(group, name):
        return np.load(os.path.join(store, columns[(group, name)]["file"]), mmap_mode="r")

    offsets = load("frame", "offsets")
    assert manifest["frames"] == len(frames) and manifest["atoms"] == offsets[-1]
    forces, present = load("calc", "forces"), columns[("calc", "forces")]["present"]
    has_forces = np.load(os.path.join(store, present))
    energy = load("calc", "energy")
    for k, atoms in enumerate(frames):
        a, b = offsets[k], offsets[k + 1]
        assert np.array_equal(load("atom", "positions")[a:b], atoms.positions)
        assert np.array_equal(load("atom", "numbers")[a:b], atoms.numbers)
        assert np.array_equal(load("frame", "cell")[k], atoms.cell.array)
        assert energy[k] == atoms.calc.results["energy"]
        assert has_forces[k] == ("forces" in atoms.calc.results)
        if has_forces[k]:
            assert np.array_equal(forces[a:b], atoms.calc.results["forces"])
    assert manifest["sources"] == [{"path": p, "frames": n} for p, n in zip(paths, (8, 13))]


def test_unpack_writes_the_bytes_write_gives(packed, tmp_path):
    _, paths, store = packed
    bio.write(tmp_path / "want.xyz", read_all(paths))
    assert bd.unpack(store, tmp_path / "got.xyz") == 21
    assert (tmp_path / "got.xyz").read_bytes() == (tmp_path / "want.xyz").read_bytes()
    result = run_cli("unpack", store, str(tmp_path / "cli.xyz"))
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "cli.xyz").read_bytes() == (tmp_path / "want.xyz").read_bytes()


def test_the_pack_command(packed, tmp_path):
    _, paths, store = packed
    out = tmp_path / "cli.columns"
    result = run_cli("pack", *paths, str(out) + "/")
    assert result.returncode == 0, result.stderr
    assert "packed 21 frames" in result.stdout
    for name in os.listdir(store):
        assert (out / name).read_bytes() == open(os.path.join(store, name), "rb").read() or \
            name == "manifest.json", name
    result = run_cli("pack", paths[0], str(out))
    assert result.returncode == 1 and "exists" in result.stderr
    assert run_cli("pack", paths[0], str(out), "--overwrite").returncode == 0
    assert len(bd.open_columns(out)) == 8


def test_a_dataset_over_a_store_gives_the_files_frames(packed):
    _, paths, store = packed
    over_store = bd.FrameDataset(store, cutoff=3.1, quantities="ijdS")
    over_files = bd.FrameDataset(paths, cutoff=3.1, quantities="ijdS")
    assert len(over_store) == len(over_files)
    assert np.array_equal(over_store.natoms, over_files.natoms)
    frames = read_all(paths)
    for k in range(len(frames)):
        a, b = over_store[k], over_files[k]
        assert list(a) == list(b), k
        for key in a:
            assert np.array_equal(a[key], b[key], equal_nan=a[key].dtype.kind == "f"), key
        assert_frame_is(a, frames[k], f"frame {k}")
    state = pickle.dumps(over_store)
    assert len(state) < 5000  # the folder, not the arrays
    assert np.array_equal(pickle.loads(state)[7]["edge_index"], over_store[7]["edge_index"])


def test_small_chunks_give_the_same_store(packed, tmp_path, monkeypatch):
    """Chunks of a few atoms: keys appear and vanish between chunks, text
    grows wider, frames without forces come between frames with them."""
    folder, paths, store = packed
    monkeypatch.setattr(store_module, "_CHUNK_ATOMS", 7)
    small = bd.pack(paths, tmp_path / "small.columns")
    for name in os.listdir(store):
        if name != "manifest.json":
            assert open(os.path.join(small, name), "rb").read() == \
                open(os.path.join(store, name), "rb").read(), name
    gz = tmp_path / "a.xyz.gz"
    gz.write_bytes(gzip.compress(open(paths[0], "rb").read()))
    cols = bd.open_columns(bd.pack([str(gz), paths[1]], tmp_path / "gz.columns"))
    for k, atoms in enumerate(read_all(paths)):
        same_atoms(cols[k], atoms, f"frame {k}")


def test_a_failed_pack_leaves_nothing(packed, tmp_path):
    folder, paths, store = packed
    bad = tmp_path / "bad.xyz"
    text = open(paths[1]).read().splitlines(keepends=True)
    text[-1] = "Xx 0 0 0\n"  # an unknown element in the last frame
    bad.write_text("".join(text))
    with pytest.raises(bio.XYZError, match="bad.xyz"):
        bd.pack([paths[0], str(bad)], tmp_path / "x.columns")
    assert os.listdir(tmp_path) == ["bad.xyz"]
    shutil.copytree(store, tmp_path / "kept.columns")
    with pytest.raises(bio.XYZError):
        bd.pack(str(bad), tmp_path / "kept.columns", overwrite=True)
    assert len(bd.open_columns(tmp_path / "kept.columns")) == 21  # the old store, whole
    with pytest.raises(FileExistsError):
        bd.pack(paths[0], tmp_path / "kept.columns")
    with pytest.raises(FileExistsError, match="no column store"):
        bd.pack(paths[0], tmp_path, overwrite=True)


def test_a_key_whose_type_changes_is_refused(tmp_path, monkeypatch):
    frames = training_frames(count=4)[:6]
    for k, atoms in enumerate(frames):
        atoms.info["level"] = k if k < 3 else f"level {k}"
    bio.write(tmp_path / "mixed.xyz", frames)
    monkeypatch.setattr(store_module, "_CHUNK_ATOMS", 20)
    with pytest.raises(bd.ColumnStoreError, match="'level'.*type changes"):
        bd.pack(tmp_path / "mixed.xyz", tmp_path / "mixed.columns")
    assert os.listdir(tmp_path) == ["mixed.xyz"]


def _mixed_frames():
    """Ints in some frames and floats in others (a comment-line key and a
    property), an int again after the floats, and an empty frame."""
    frames = []
    for k, (mu, q) in enumerate([(0, "int"), (2, "int"), (1.625, "float"), (3, "int")]):
        atoms = Atoms("CuO" if k % 2 else "Cu2", positions=np.eye(3)[:2] * (k + 1),
                      cell=np.eye(3) * 5, pbc=True)
        atoms.info["mu"] = mu
        atoms.new_array("q", np.arange(2) + 1 if q == "int" else np.array([0.5, -1.25]))
        frames.append(atoms)
    return frames + [Atoms()]


def _rare_key_frames():
    """70 one-atom frames, one of them with its own key: a sparse column."""
    frames = [Atoms("H", positions=[[0, 0, k * 0.1]]) for k in range(70)]
    frames[33].info["rare"] = 2.5
    return frames


@pytest.mark.parametrize("make", [_mixed_frames, _rare_key_frames])
@pytest.mark.parametrize("chunk_atoms", [1, 1 << 18])
def test_columns_of_every_kind_round_trip(tmp_path, monkeypatch, make, chunk_atoms):
    """Whether a chunk meets a key's ints or floats first, the store holds
    what read gives, and unpacks to the bytes write gives; chunked or not,
    the columns' files are the same."""
    bio.write(tmp_path / "f.xyz", make())
    path = str(tmp_path / "f.xyz")
    frames = bio.read(path, ":")
    whole = bd.pack(path, tmp_path / "whole.columns")
    monkeypatch.setattr(store_module, "_CHUNK_ATOMS", chunk_atoms)
    store = bd.pack(path, tmp_path / "f.columns")
    cols = bd.open_columns(store)
    assert len(cols) == len(frames)
    for k, atoms in enumerate(frames):
        same_atoms(cols[k], atoms, f"frame {k}")
    bd.unpack(store, tmp_path / "back.xyz")
    bio.write(tmp_path / "want.xyz", frames)
    assert (tmp_path / "back.xyz").read_bytes() == (tmp_path / "want.xyz").read_bytes()
    for name in os.listdir(whole):
        assert open(os.path.join(whole, name), "rb").read() == \
            open(os.path.join(store, name), "rb").read(), name


def test_an_object_column_is_refused(tmp_path):
    frames = training_frames(count=2)[:4]
    frames[1].info["units"] = {"energy": "eV"}  # a _JSON value
    bio.write(tmp_path / "json.xyz", frames)
    with pytest.raises(bd.ColumnStoreError, match="key 'units' is an object column"):
        bd.pack(tmp_path / "json.xyz", tmp_path / "json.columns")
    assert os.listdir(tmp_path) == ["json.xyz"]


def _rewrite(path, array):
    np.save(path, array)


def _set_manifest(store, change):
    path = os.path.join(store, "manifest.json")
    manifest = json.load(open(path))
    change(manifest)
    json.dump(manifest, open(path, "w"))


def _column_entry(manifest, name):
    return next(c for c in manifest["columns"] if c["name"] == name)


DAMAGE = {
    "missing column": (lambda s: os.unlink(os.path.join(s, "calc.forces.npy")),
                       r"column 'forces' \(calc.forces.npy\) is missing"),
    "wrong dtype": (lambda s: _rewrite(os.path.join(s, "calc.energy.npy"),
                                       np.load(os.path.join(s, "calc.energy.npy"))
                                       .astype(np.float32)),
                    "column 'energy'.* is float32, the manifest says float64"),
    "wrong length": (lambda s: _rewrite(os.path.join(s, "positions.npy"),
                                        np.load(os.path.join(s, "positions.npy"))[:-1]),
                     r"column 'positions'.* has shape \[\d+, 3\], the manifest says"),
    "cut short": (lambda s: os.truncate(os.path.join(s, "positions.npy"),
                                        os.path.getsize(os.path.join(s, "positions.npy")) - 8),
                  "column 'positions'.* holds .* bytes where its shape needs"),
    "bad manifest": (lambda s: open(os.path.join(s, "manifest.json"), "a").write("}"),
                     "manifest.json is not valid JSON"),
    "no manifest": (lambda s: os.unlink(os.path.join(s, "manifest.json")),
                    "manifest.json is missing"),
    "another format": (lambda s: _set_manifest(s, lambda m: m.update(format="zarr")),
                       "not a brellix-columns manifest"),
    "frame count": (lambda s: _set_manifest(s, lambda m: m.update(frames=m["frames"] + 1)),
                    "column 'natoms'.* should hold 22 rows"),
    "atom count": (lambda s: _set_manifest(
        s, lambda m: [m.update(atoms=m["atoms"] - 1),
                      _column_entry(m, "numbers")["shape"].__setitem__(0, m["atoms"])]),
        r"column 'numbers'.* has shape \[\d+\], the manifest says"),
    "manifest dtype": (lambda s: _set_manifest(
        s, lambda m: _column_entry(m, "cell").update(dtype="<f4")),
        "column 'cell'.* is float64, the manifest says float32"),
    "natoms": (lambda s: _rewrite(os.path.join(s, "natoms.npy"),
                                  np.load(os.path.join(s, "natoms.npy"))[::-1].copy()),
               "natoms.npy and offsets.npy do not add up"),
    "field missing": (lambda s: _set_manifest(s, lambda m: _column_entry(m, "pbc").pop("file")),
                      "a column of manifest.json has no 'file'"),
    "outside": (lambda s: _set_manifest(
        s, lambda m: _column_entry(m, "pbc").update(file="../pbc.npy")),
        "outside the store"),
    "present mask": (lambda s: _rewrite(os.path.join(s, "calc.forces.present.npy"),
                                        np.ones(3, bool)),
                     "column 'forces present'.* has shape"),
}


@pytest.mark.parametrize("damage", sorted(DAMAGE))
def test_a_damaged_store_is_refused(packed, tmp_path, damage):
    _, _, store = packed
    copy = tmp_path / "copy.columns"
    shutil.copytree(store, copy)
    harm, message = DAMAGE[damage]
    harm(str(copy))
    with pytest.raises(bd.ColumnStoreError, match=message) as caught:
        bd.open_columns(copy)
    assert str(copy) in str(caught.value) and "not a usable column store" in str(caught.value)
    with pytest.raises(bd.ColumnStoreError):
        bio.FrameColumns.open(copy)
    result = run_cli("unpack", str(copy), str(tmp_path / "out.xyz"))
    assert result.returncode == 1 and "not a usable column store" in result.stderr
    assert not (tmp_path / "out.xyz").exists()


@pytest.mark.parametrize("keys", [None, ["energy", "forces", "config_type"]])
def test_batches_from_a_store_are_collated_frames(packed, keys):
    """FrameDataset.batch takes the frames of a store, or of one file, as
    columns in one go, with one search for the batch: the arrays collate
    gives."""
    _, paths, store = packed
    for source in (store, paths):
        ds = bd.FrameDataset(source, cutoff=3.1, quantities="ijDS", keys=keys)
        for picks in ([0, 5, 1, 20, 3], [7], list(range(len(ds)))[::-1], [6, 2, 2, 0],
                      [12, 9, 20, 8, 15]):
            want = bd.collate([ds[k] for k in picks])
            got = ds.batch(picks)
            assert sorted(got) == sorted(want), (source, picks)
            for key in want:
                assert np.array_equal(got[key], want[key],
                                      equal_nan=want[key].dtype.kind == "f"), key
