"""Training data: brellix.data against the two pipelines users run today.

The data set (written once into --folder): isolated atoms (energy only, no
forces) then frames of 108 atoms (rattled fcc Cu with some O, periodic)
with energy, forces and stress, about --megabytes of extended XYZ.

Each measurement runs in a fresh child process (the same for every side),
which reports its time and its peak resident memory (ru_maxrss); one
epoch is every frame, in batches of 32, with the neighbor graph at
--cutoff (i, j, S) on one thread; its time counts the making of the
batches, not the check's summary of each (the same on every side):
  ours, files     FrameDataset.batch over the file (its frame index in an index
                  folder): a batch's frames parsed from their own bytes at once,
                  one search for the batch's frames
  ours, store     FrameDataset.batch over the column store packed from it
  (a) ASE+matscipy  ase.io.read(file, ":") then matscipy's neighbour_list per frame,
                    joined by brellix.data.collate
  (b) iread+vesin   ase.io.iread then vesin's NeighborList per frame, joined likewise
  pack            brellix.data.pack of the file
  first batch     a new process: the data set made (index existing) and its first
                  batch, after the imports
Every side's batches are checked against ours: the same atoms and energies,
and the same set of pairs (i, j, S) per batch.

    python benchmarks/bench_data.py [--megabytes 50] [--folder /tmp/bench-data]
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

BATCH = 32


def make_training_set(path, megabytes, seed=0):
    """Isolated atoms, then 108-atom frames until about `megabytes`."""
    from ase import Atoms
    from ase.build import bulk
    from ase.calculators.singlepoint import SinglePointCalculator

    import brellix.io as bio

    rng = np.random.default_rng(seed)
    frames = []
    for symbol, energy in (("Cu", -0.23), ("O", -1.91)):
        atoms = Atoms(symbol, cell=np.eye(3) * 20.0, pbc=False)
        atoms.calc = SinglePointCalculator(atoms, energy=energy)
        atoms.info["config_type"] = "IsolatedAtom"
        frames.append(atoms)
    bio.write(path, frames)
    base = bulk("Cu", "fcc", a=3.6, cubic=True).repeat(3)
    written = os.path.getsize(path)
    while written < megabytes * 1e6:
        frames = []
        for _ in range(500):
            atoms = base.copy()
            atoms.symbols[rng.choice(108, int(rng.integers(0, 12)), replace=False)] = "O"
            atoms.positions += rng.normal(0, 0.08, atoms.positions.shape)
            n_o = int((atoms.numbers == 8).sum())
            atoms.calc = SinglePointCalculator(
                atoms, energy=float(-3.7 * (108 - n_o) - 4.9 * n_o + rng.normal(0, 0.5)),
                forces=rng.normal(0, 0.5, (108, 3)), stress=rng.normal(0, 0.01, 6))
            atoms.info["config_type"] = "bulk"
            frames.append(atoms)
        bio.write(path, frames, append=True)
        written = os.path.getsize(path)
    return path


# --- the sides (each run in a child process) -----------------------------------------


def batches_of(frames):
    batch = []
    for frame in frames:
        batch.append(frame)
        if len(batch) == BATCH:
            yield batch
            batch = []
    if batch:
        yield batch


def summary(batch):
    """What the check compares: atoms, energies, and the pairs as a sorted
    table of (i, j, S)."""
    i, j = batch["edge_index"]
    S = batch["shifts"]
    pairs = np.lexsort((S[:, 2], S[:, 1], S[:, 0], j, i))
    table = np.column_stack([i, j, S])[pairs]
    return {"atoms": int(len(batch["numbers"])), "energy": batch["energy"].tolist(),
            "pairs": int(len(i)), "digest": int(np.bitwise_xor.reduce(
                (table * np.array([1, 7919, 104729, 1299709, 15485863])).sum(axis=1)))}


def timed(batches):
    """(seconds, summaries) of an epoch: the seconds count only the making
    of each batch, not the check's summary of it (the same on every side)."""
    seconds, out = 0.0, []
    batches = iter(batches)
    while True:
        t0 = time.perf_counter()
        batch = next(batches, None)
        seconds += time.perf_counter() - t0
        if batch is None:
            return seconds, out
        out.append(summary(batch))


def epoch(frames):
    from brellix.data import collate

    return timed(collate(batch) for batch in batches_of(frames))


def side_ours(path, cutoff, index_dir):
    """FrameDataset.batch, a batch at a time: a file's frames of the batch
    read from their own bytes and a store's taken from its columns, then
    searched in one call."""
    from brellix.data import FrameDataset

    def batches():
        ds = FrameDataset(path, cutoff=cutoff, index_dir=index_dir)
        for k in range(0, len(ds), BATCH):
            yield ds.batch(range(k, min(k + BATCH, len(ds))))

    return timed(batches())


def frame_dict(atoms, i, j, S):
    from brellix.data import Frame

    out = Frame({"numbers": atoms.numbers.astype(np.int64), "positions": atoms.positions,
                 "cell": atoms.cell.array, "pbc": atoms.pbc, **atoms.info},
                per_atom={"numbers", "positions", "forces"}, per_edge={"edge_index", "shifts"})
    for key, value in atoms.calc.results.items():
        out[key] = np.asarray(value)
    out["edge_index"] = np.stack([i, j]).astype(np.int64)
    out["shifts"] = S.astype(np.int64)
    return out


def side_ase_matscipy(path, cutoff):
    import ase.io
    from matscipy.neighbours import neighbour_list

    def graphs():
        for atoms in ase.io.read(path, ":"):
            i, j, S = neighbour_list("ijS", atoms, cutoff)
            yield frame_dict(atoms, i, j, S)

    return epoch(graphs())


def side_iread_vesin(path, cutoff):
    import ase.io
    from vesin import NeighborList

    search = NeighborList(cutoff=cutoff, full_list=True)

    def graphs():
        for atoms in ase.io.iread(path, ":"):
            box = atoms.get_cell(complete=True).array
            i, j, S = search.compute(points=atoms.positions, box=box,
                                     periodic=bool(atoms.pbc.all()), quantities="ijS")
            yield frame_dict(atoms, i, j, S)

    return epoch(graphs())


def side_first_batch(path, cutoff, index_dir):
    from brellix.data import FrameDataset, collate

    t0 = time.perf_counter()
    ds = FrameDataset(path, cutoff=cutoff, index_dir=index_dir)
    collate([ds[k] for k in range(BATCH)])
    return time.perf_counter() - t0


def child(args):
    t_import = time.perf_counter()
    import brellix.data  # noqa: F401

    t0 = time.perf_counter()
    seconds = None
    if args.side == "ours":
        seconds, result = side_ours(args.path, args.cutoff, args.index_dir)
    elif args.side == "ase_matscipy":
        seconds, result = side_ase_matscipy(args.path, args.cutoff)
    elif args.side == "iread_vesin":
        seconds, result = side_iread_vesin(args.path, args.cutoff)
    elif args.side == "pack":
        import shutil

        from brellix.data import pack

        shutil.rmtree(args.out, ignore_errors=True)
        pack(args.path, args.out, index_dir=args.index_dir)
        result = None
    elif args.side == "first_batch":
        result = side_first_batch(args.path, args.cutoff, args.index_dir)
    elif args.side == "baseline":
        result = None
    if seconds is None:
        seconds = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"seconds": seconds, "import": t0 - t_import, "peak": peak,
                      "result": result}))


def run_child(side, path, cutoff, index_dir, out=None):
    command = [sys.executable, __file__, "--child", side, "--path", path, "--cutoff",
               str(cutoff), "--index-dir", index_dir]
    if out:
        command += ["--out", out]
    done = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--megabytes", type=float, default=50)
    parser.add_argument("--folder", default="/tmp/bench-data")
    parser.add_argument("--cutoff", type=float, default=5.0)
    parser.add_argument("--child", dest="side")
    parser.add_argument("--path")
    parser.add_argument("--index-dir")
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.side:
        return child(args)

    os.makedirs(args.folder, exist_ok=True)
    path = os.path.join(args.folder, f"train-{args.megabytes:g}MB.xyz")
    index_dir = os.path.join(args.folder, "indices")
    store = os.path.join(args.folder, f"train-{args.megabytes:g}MB.columns")
    os.makedirs(index_dir, exist_ok=True)
    if not os.path.exists(path):
        make_training_set(path, args.megabytes)
    import brellix.io as bio

    index = bio.FrameIndex.load(path, index_dir)
    print(f"{path}: {os.path.getsize(path) / 1e6:.0f} MB, {len(index)} frames, "
          f"{int(index.natoms.sum())} atoms; cutoff {args.cutoff} A, batches of {BATCH}, "
          f"one thread a side, each run in a new process")
    base = run_child("baseline", path, args.cutoff, index_dir)
    packed = run_child("pack", path, args.cutoff, index_dir, store)
    rows = {"ours, files": run_child("ours", path, args.cutoff, index_dir),
            "ours, store": run_child("ours", store, args.cutoff, index_dir),
            "(a) ASE read + matscipy": run_child("ase_matscipy", path, args.cutoff, index_dir),
            "(b) ASE iread + vesin": run_child("iread_vesin", path, args.cutoff, index_dir)}
    want = rows["ours, files"]["result"]
    for name, row in rows.items():
        same = row["result"] == want
        print(f"  {name:24s} {row['seconds']:8.2f} s  peak {row['peak'] / 1e6:7.0f} MB "
              f"(+{(row['peak'] - base['peak']) / 1e6:.0f} MB over the imports)  "
              f"{'same batches' if same else 'BATCHES DIFFER'}")
    ours = rows["ours, files"]["seconds"]
    print(f"epoch ratios: (a)/ours files {rows['(a) ASE read + matscipy']['seconds'] / ours:.1f}x, "
          f"(b)/ours files {rows['(b) ASE iread + vesin']['seconds'] / ours:.1f}x, "
          f"(a)/ours store "
          f"{rows['(a) ASE read + matscipy']['seconds'] / rows['ours, store']['seconds']:.1f}x, "
          f"files/store {ours / rows['ours, store']['seconds']:.1f}x")
    print(f"pack: {packed['seconds']:.2f} s, peak {packed['peak'] / 1e6:.0f} MB "
          f"(+{(packed['peak'] - base['peak']) / 1e6:.0f} MB over the imports, "
          f"baseline {base['peak'] / 1e6:.0f} MB)")
    first = [run_child("first_batch", path, args.cutoff, index_dir)["result"] for _ in range(3)]
    first_store = [run_child("first_batch", store, args.cutoff, index_dir)["result"]
                   for _ in range(3)]
    print(f"time to first batch (index existing, imports excluded, median of 3 processes): "
          f"file {sorted(first)[1] * 1e3:.0f} ms, store {sorted(first_store)[1] * 1e3:.0f} ms; "
          f"import brellix.data {base['import'] * 1e3:.0f} ms")
    return 0 if all(r["result"] == want for r in rows.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
