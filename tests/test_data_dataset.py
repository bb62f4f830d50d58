"""brellix.data.FrameDataset and collate: each frame's values against the
Atoms brellix.io.read and ase.io.read give, its graph against
brellix.neighborlist and ASE's neighbor_list, only the selected frame's
bytes read, subsets and seeded splits, batches joined as one graph, and
the data set under real worker processes (fork and spawn; torch's
DataLoader too where torch is installed)."""

import importlib.util
import multiprocessing
import os
import pickle

import ase.io
import numpy as np
import pytest
from ase import Atoms
from ase.build import bulk
from ase.calculators.singlepoint import SinglePointCalculator
from ase.neighborlist import neighbor_list as ase_neighbor_list

import brellix.data as bd
from brellix import io as bio
from brellix.neighborlist import neighbor_list
from test_io_columns import column_frames

STRUCTURE = {"numbers", "positions", "cell", "pbc"}


def training_frames(seed=0, count=12):
    """Rattled fcc Cu and Cu3O cells with energy, forces and stress, two
    isolated atoms (energy only), and the varied frames of the column
    tests (keys missing here and there, text, bools, matrices)."""
    rng = np.random.default_rng(seed)
    frames = []
    for symbol in ("Cu", "O"):
        atoms = Atoms(symbol, cell=np.eye(3) * 12.0, pbc=False)
        atoms.calc = SinglePointCalculator(atoms, energy=float(rng.normal(-5, 1)))
        atoms.info["config_type"] = "IsolatedAtom"
        frames.append(atoms)
    for k in range(count):
        atoms = bulk("Cu", "fcc", a=3.6, cubic=True).repeat((2, 2, 1 + k % 2))
        atoms.symbols[rng.choice(len(atoms), 3, replace=False)] = "O"
        atoms.rattle(0.1, seed=int(rng.integers(1 << 30)))
        atoms.pbc = [True, True, bool(k % 3)]
        atoms.calc = SinglePointCalculator(atoms, energy=float(rng.normal(-100, 5)),
                                           forces=rng.normal(0, 1, (len(atoms), 3)),
                                           stress=rng.normal(0, 1, 6))
        atoms.info["config_type"] = "bulk"
        frames.append(atoms)
    return frames + column_frames(seed + 7, 10)


def two_files(folder, frames, split, names=("a.xyz", "b.xyz")):
    """frames[:split] and frames[split:] written to two files of folder;
    their paths."""
    paths = [str(folder / name) for name in names]
    bio.write(paths[0], frames[:split])
    bio.write(paths[1], frames[split:])
    return paths


@pytest.fixture(scope="module")
def data_file(tmp_path_factory):
    folder = tmp_path_factory.mktemp("dataset")
    return folder, two_files(folder, training_frames(), 9)


def assert_frame_is(frame, atoms, where):
    """The Frame holds the Atoms' numbers, positions, cell, pbc, info,
    calculator results and arrays, values bit for bit."""
    def same(x, y, key):
        x, y = np.asarray(x), np.asarray(y)
        if y.dtype == object:
            y = y.astype(str)
        assert x.shape == y.shape, (where, key, x.shape, y.shape)
        if x.dtype.kind == "f":
            assert x.dtype == y.dtype and np.array_equal(x.view(np.uint64), y.view(np.uint64)), \
                (where, key)
        else:
            assert np.array_equal(x, y), (where, key)

    same(frame["numbers"], atoms.numbers.astype(np.int64), "numbers")
    assert frame["numbers"].dtype == np.int64
    same(frame["positions"], atoms.positions, "positions")
    same(frame["cell"], atoms.cell.array, "cell")
    same(frame["pbc"], atoms.pbc, "pbc")
    results = atoms.calc.results if atoms.calc is not None else {}
    arrays = {k: v for k, v in atoms.arrays.items() if k not in ("numbers", "positions")}
    expected = {**atoms.info, **results, **arrays}
    for key, value in expected.items():
        assert key in frame, (where, key)
        same(frame[key], value, key)
    # the FixAtoms constraint ASE makes from the move_mask property stays
    # that property here
    assert set(frame) - STRUCTURE - set(expected) - frame.per_edge <= {"move_mask"}, where


def test_frames_hold_what_read_and_ase_read_give(data_file):
    _, paths = data_file
    ds = bd.FrameDataset(paths)
    ours = [a for p in paths for a in bio.read(p, ":")]
    theirs = [a for p in paths for a in ase.io.read(p, ":", format="extxyz")]
    assert len(ds) == len(ours) == len(theirs) == 24
    assert np.array_equal(ds.natoms, [len(a) for a in ours]) and ds.natoms.dtype == np.int64
    for k in range(len(ds)):
        frame = ds[k]
        assert_frame_is(frame, ours[k], f"frame {k} vs brellix.io.read")
        assert_frame_is(frame, theirs[k], f"frame {k} vs ase.io.read")
        assert frame.per_atom >= {"numbers", "positions"} and "energy" not in frame.per_atom
    assert "forces" not in ds[0] and "forces" in ds[0 + 2]  # isolated atoms have none
    # negative indices, and the errors of a map-style data set
    assert_frame_is(ds[-1], ours[-1], "frame -1")
    with pytest.raises(IndexError, match="out of range"):
        ds[len(ds)]
    with pytest.raises(TypeError):
        ds["1"]
    only = bd.FrameDataset(paths, keys=["energy", "forces"])
    assert set(only[3]) == STRUCTURE | {"energy", "forces"}
    assert set(only[0]) == STRUCTURE | {"energy"}


@pytest.mark.parametrize("quantities", ["ijS", "ijdDS", "d"])
def test_graphs_are_the_neighbor_lists_of_the_frames(data_file, quantities):
    _, paths = data_file
    cutoff = 3.1
    ds = bd.FrameDataset(paths, cutoff=cutoff, quantities=quantities)
    frames = [a for p in paths for a in bio.read(p, ":")]
    for k, atoms in enumerate(frames):
        frame = ds[k]
        i, j, S = frame["edge_index"][0], frame["edge_index"][1], frame["shifts"]
        assert frame["edge_index"].dtype == np.int64 and frame["edge_index"].shape == (2, len(i))
        assert S.dtype == np.int64 and S.shape == (len(i), 3)
        # brellix's own list, pairs and order and bits
        want = neighbor_list("ijdDS", atoms, cutoff)
        assert np.array_equal(i, want[0]) and np.array_equal(j, want[1])
        assert np.array_equal(S, want[4])
        for letter, value in (("d", want[2]), ("D", want[3])):
            if letter in quantities:
                assert np.array_equal(frame[letter], value)
            else:
                assert letter not in frame
        # ASE's, as sets of (i, j, S)
        ai, aj, aS = ase_neighbor_list("ijS", atoms, cutoff)
        assert sorted(zip(i, j, map(tuple, S))) == sorted(zip(ai, aj, map(tuple, aS))), k
        assert frame.per_edge >= {"edge_index", "shifts"}


def test_only_the_selected_frames_bytes_are_read(data_file, tmp_path):
    """A frame damaged in place breaks reading it, and no other frame; a
    data set whose file changed after it was indexed refuses to read it."""
    folder, paths = data_file
    path = tmp_path / "damaged.xyz"
    path.write_bytes(open(paths[0], "rb").read())
    ds = bd.FrameDataset(str(path))
    index = bio.FrameIndex.build(path)
    stat = os.stat(path)
    data = bytearray(path.read_bytes())
    victim = 4
    line_start = data.index(b"\n", data.index(b"\n", int(index.offsets[victim])) + 1) + 1
    data[line_start:line_start + 2] = b"Xx"  # an unknown element
    path.write_bytes(bytes(data))
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    # same size and modification time, but its index sees the change
    with pytest.raises(OSError, match="changed after the data set indexed it"):
        ds[0]
    ds = bd.FrameDataset(str(path))  # indexed again: frames are delimited, not parsed
    for read_it in (lambda: ds[victim], lambda: ds.batch([0, victim, 2])):
        with pytest.raises(bio.XYZError, match=f":{int(index.lines[victim]) + 2}:"):
            read_it()
    with pytest.raises(bio.XYZError):
        bio.read(path, ":")
    frames = bio.read(paths[0], ":")
    for k in range(len(ds)):
        if k != victim:
            assert_frame_is(ds[k], frames[k], f"frame {k}")
    with open(path, "ab") as stream:  # a file that changes is never read by its old index
        stream.write(open(paths[1], "rb").read())
    for read_it in (lambda: ds[0], lambda: ds.batch([0, 1])):
        with pytest.raises(OSError, match="changed after the data set indexed it"):
            read_it()
    assert len(bd.FrameDataset(str(path))) > len(ds)


def test_index_files_go_to_index_dir_only(data_file, tmp_path):
    folder, paths = data_file
    before = sorted(os.listdir(folder))
    bd.FrameDataset(paths)[0]
    assert sorted(os.listdir(folder)) == before  # nothing written beside the data
    ds = bd.FrameDataset(paths, index_dir=tmp_path)
    assert sorted(os.listdir(tmp_path)) == sorted(
        os.path.basename(bio.FrameIndex.build(p).saved_name(tmp_path)) for p in paths)
    assert sorted(os.listdir(folder)) == before
    assert len(bd.FrameDataset(paths, index_dir=tmp_path)) == len(ds)


def test_subsets_and_seeded_splits(data_file):
    _, paths = data_file
    ds = bd.FrameDataset(paths)
    picked = ds.subset([5, 0, -1])
    assert len(picked) == 3 and np.array_equal(picked.natoms, ds.natoms[[5, 0, -1]])
    assert_frame_is(picked[0], bio.read(paths[0], 5), "subset[0]")
    assert np.array_equal(picked[2]["positions"], ds[len(ds) - 1]["positions"])
    assert len(ds.subset(np.arange(len(ds)) % 2 == 0)) == 12
    train, valid, test = ds.split([0.7, 0.2, 0.1], seed=3)
    assert (len(train), len(valid), len(test)) == (17, 5, 2)
    # disjoint and complete: the positions of every frame appear exactly once
    seen = sorted(tuple(s[k]["positions"][0]) for s in (train, valid, test) for k in range(len(s)))
    assert seen == sorted(tuple(ds[k]["positions"][0]) for k in range(len(ds)))
    again = ds.split([0.7, 0.2, 0.1], seed=3)
    assert all(np.array_equal(a._frames, b._frames) for a, b in zip(again, (train, valid, test)))
    assert not np.array_equal(ds.split([0.7, 0.3], seed=4)[0]._frames, train._frames)
    assert len(ds.split([0.5], seed=0)[0]) == 12
    for bad in ([0.8, 0.3], [-0.1], []):
        with pytest.raises(ValueError, match="fractions"):
            ds.split(bad)
    with pytest.raises(IndexError, match="out of range"):
        ds.subset([len(ds)])


def test_collate_joins_frames_into_one_graph(data_file):
    _, paths = data_file
    ds = bd.FrameDataset(paths, cutoff=3.1, quantities="ijdS")
    picks = [0, 4, 5, 13]
    frames = [ds[k] for k in picks]
    batch = bd.collate(frames)
    natoms = ds.natoms[picks]
    assert np.array_equal(batch["natoms"], natoms)
    assert np.array_equal(batch["ptr"], np.concatenate(([0], np.cumsum(natoms))))
    assert np.array_equal(batch["batch"], np.repeat(np.arange(4), natoms))
    assert np.array_equal(batch["positions"], np.concatenate([f["positions"] for f in frames]))
    assert batch["cell"].shape == (4, 3, 3) and batch["energy"].shape == (4,)
    # each edge's atoms, found through the batch, are the frame's pair
    edges = np.concatenate([f["edge_index"] + p for f, p in zip(frames, batch["ptr"])], axis=1)
    assert np.array_equal(batch["edge_index"], edges)
    assert np.array_equal(batch["d"], np.concatenate([f["d"] for f in frames]))
    owner = batch["batch"][batch["edge_index"]]
    assert np.array_equal(owner[0], owner[1])
    # forces: none for the isolated atom of frame 0, filled with NaN there
    assert np.array_equal(batch["has_forces"], [False, True, True, True])
    assert np.isnan(batch["forces"][:natoms[0]]).all()
    assert np.array_equal(batch["forces"][natoms[0]:],
                          np.concatenate([f["forces"] for f in frames[1:]]))
    assert np.array_equal(batch["has_stress"], [False, True, True, True])
    # plain dicts (as a pickled Frame would not be, but a user's may be)
    plain = bd.collate([dict(f) for f in frames])
    assert np.array_equal(plain["forces"][natoms[0]:], batch["forces"][natoms[0]:])
    assert np.array_equal(plain["edge_index"], batch["edge_index"])
    with pytest.raises(ValueError):
        bd.collate([])


# --- worker processes --------------------------------------------------------------

_WORKER_DATASET = None


def _take_dataset(ds):
    global _WORKER_DATASET
    _WORKER_DATASET = ds


def _load_batch(picks):
    return os.getpid(), bd.collate([_WORKER_DATASET[k] for k in picks])


def _same_batch(a, b):
    assert list(a) == list(b)
    for key in a:
        assert np.array_equal(a[key], b[key], equal_nan=a[key].dtype.kind == "f"), key


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_worker_processes_read_the_frames(data_file, method):
    """Two worker processes of each start method, each sent the pickled
    data set (which holds no open file), give the batches this process
    gives; every wait is bounded."""
    _, paths = data_file
    ds = bd.FrameDataset(paths, cutoff=3.1)
    state = pickle.dumps(ds)
    assert len(state) < 20_000
    batches = [list(range(k, min(k + 5, len(ds)))) for k in range(0, len(ds), 5)]
    want = [bd.collate([ds[k] for k in picks]) for picks in batches]
    context = multiprocessing.get_context(method)
    with context.Pool(2, initializer=_take_dataset, initargs=(ds,)) as pool:
        got = pool.map_async(_load_batch, batches, chunksize=1).get(timeout=600)
        pool.close()
        pool.join()
    assert len({pid for pid, _ in got} - {os.getpid()}) >= 1
    for (_, a), b in zip(got, want):
        _same_batch(a, b)


def test_torch_data_loader_with_two_workers(data_file):
    """torch is optional: where it is installed, its DataLoader with two
    workers gives the batches of a loop in this process."""
    if importlib.util.find_spec("torch") is None:
        return  # nothing to check without torch; the test above covers the workers
    import torch.utils.data

    _, paths = data_file
    ds = bd.FrameDataset(paths, cutoff=3.1)
    for method in ("fork", "spawn"):
        loader = torch.utils.data.DataLoader(ds, batch_size=5, num_workers=2,
                                             collate_fn=bd.collate, timeout=600,
                                             multiprocessing_context=method)
        for n, batch in enumerate(loader):
            picks = range(5 * n, min(5 * n + 5, len(ds)))
            _same_batch(batch, bd.collate([ds[k] for k in picks]))
