"""Whole extended XYZ files, read and written: brellix.io on one thread and
on every core beside ASE's extxyz, libAtoms' C extxyz (through its ASE
plugin, format "cextxyz") and chemfiles (C++, its own Frame objects);
and brellix.io.read_columns, the frames as arrays with no Atoms, beside
the same readers.

Two files, fcc Cu/Ni with species, positions and forces per atom, energy,
stress and two info keys per frame:
  big    20 frames of 10,976 atoms;
  small  5,000 frames of 108 atoms (a machine-learning data set).
Each time is the whole call on a file on disk (writing makes a new file),
the median of --runs timed calls after a warm-up call, the same number for
every reader and writer; the ratios are the peer's time over brellix's on
one thread. Before timing, the results are checked: brellix's file must be
ASE's byte for byte, and every frame brellix reads must be the frame ASE
reads (arrays, info, cell, pbc, calculator results, types, floats by their
bits), as must every frame of read_columns (cols[k]); chemfiles must give
as many frames and the same positions. Last, read_columns' peak memory on
one thread, in a fresh process, over the bytes of the arrays it returns
(timing.read_columns_peak). Set-up and run:

    bash benchmarks/setup.sh            # .venv-bench: ase, extxyz, ase-extxyz, ... and brellix
    .venv-bench/bin/pip install chemfiles   # optional: its columns are empty without it
    .venv-bench/bin/python benchmarks/bench_extxyz_files.py [--quick] [--runs N]
"""

import argparse
import os
import statistics
import struct
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(__file__))
from timing import read_columns_peak  # noqa: E402


def make_frames(count, cells, seed=0):
    from ase.build import bulk
    from ase.calculators.singlepoint import SinglePointCalculator

    rng = np.random.default_rng(seed)
    base = bulk("Cu", "fcc", a=3.6, cubic=True) * (cells, cells, cells)
    frames = []
    for k in range(count):
        atoms = base.copy()
        atoms.positions += rng.normal(0, 0.1, atoms.positions.shape)
        atoms.numbers[rng.random(len(atoms)) < 0.3] = 28
        atoms.info["config_type"] = "md run"
        atoms.info["step"] = k
        atoms.calc = SinglePointCalculator(atoms, energy=float(rng.normal(-3 * len(atoms), 1)),
                                           forces=rng.normal(0, 1, (len(atoms), 3)),
                                           stress=rng.normal(0, 0.01, 6))
        frames.append(atoms)
    return frames


def median_time(fn, runs):
    """One warm-up call, then the median of `runs` timed calls."""
    fn()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def differences(x, y, where):
    """Where x and y differ in type or value (floats by their bits, NaN and
    -0.0 included), as a list of places."""
    if type(x) is not type(y):
        return [f"{where}: {type(x).__name__} and {type(y).__name__}"]
    if isinstance(x, np.ndarray):
        if x.dtype != y.dtype or x.shape != y.shape:
            return [f"{where}: {x.dtype}{x.shape} and {y.dtype}{y.shape}"]
        if x.dtype.kind in "fc":
            x, y = x.view(f"u{x.itemsize}"), y.view(f"u{y.itemsize}")
        return [] if np.array_equal(x, y) else [f"{where}: values differ"]
    if isinstance(x, (float, np.floating)):
        return [] if struct.pack("<d", x) == struct.pack("<d", y) else [f"{where}: {x!r}, {y!r}"]
    if isinstance(x, (list, tuple)):
        if len(x) != len(y):
            return [f"{where}: lengths {len(x)} and {len(y)}"]
        return [d for k, (a, b) in enumerate(zip(x, y)) for d in differences(a, b, f"{where}[{k}]")]
    if isinstance(x, dict):
        if list(x) != list(y):
            return [f"{where}: keys {list(x)} and {list(y)}"]
        return [d for k in x for d in differences(x[k], y[k], f"{where}[{k!r}]")]
    return [] if x == y else [f"{where}: {x!r}, {y!r}"]


def frame_differences(ours, theirs):
    if len(ours) != len(theirs):
        return [f"{len(ours)} frames and {len(theirs)}"]
    found = []
    for k, (a, b) in enumerate(zip(ours, theirs)):
        found += differences(a.arrays, b.arrays, f"frame {k} arrays")
        found += differences(a.info, b.info, f"frame {k} info")
        found += differences(a.cell.array, b.cell.array, f"frame {k} cell")
        found += differences(a.pbc, b.pbc, f"frame {k} pbc")
        found += differences(a.calc.results if a.calc else None,
                             b.calc.results if b.calc else None, f"frame {k} results")
    return found


def chemfiles_read(path):
    """Every frame of the file as chemfiles' Frame objects."""
    import chemfiles

    with chemfiles.Trajectory(path, "r", "XYZ") as trajectory:
        return [frame for frame in trajectory]


def chemfiles_write(path, frames):
    import chemfiles

    with chemfiles.Trajectory(path, "w", "XYZ") as trajectory:
        for frame in frames:
            trajectory.write(frame)


def fresh(path, write):
    """write(path) into a new file."""
    def run():
        if os.path.exists(path):
            os.unlink(path)
        write(path)
    return run


def main():
    import ase.io

    from brellix import io as bio
    from brellix.arguments import thread_count

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer frames, one timed run")
    parser.add_argument("--runs", type=int, help="timed runs after the warm-up (3; --quick 1)")
    args = parser.parse_args()
    quick = args.quick
    runs = args.runs or (1 if quick else 3)
    formats = {"ase": "extxyz", "cextxyz": "cextxyz"}
    cores = thread_count()
    try:
        import extxyz  # noqa: F401

        peers = ["ase", "cextxyz"]
    except ImportError:
        print("libAtoms' extxyz is not installed (benchmarks/setup.sh): its columns are empty")
        peers = ["ase"]
    try:
        import chemfiles  # noqa: F401

        peers.append("chemfiles")
    except ImportError:
        print("chemfiles is not installed: its columns are empty")
    shapes = [("big", make_frames(4 if quick else 20, 14)),
              ("small", make_frames(500 if quick else 5000, 3))]
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "frames.xyz")
    ours_path = os.path.join(folder, "ours.xyz")
    print(f"{cores} threads usable; times are the median of {runs} timed run(s) after a warm-up "
          "run, the same for every reader and writer")
    print()
    print(f"| file | op | brellix, 1 thread ms | {cores} threads ms | ASE ms | libAtoms ms | "
          f"chemfiles ms | vs ASE | vs libAtoms (C) | vs chemfiles (C++) | "
          f"{cores} threads vs 1 | same result as ASE |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    problems, peer_notes, peaks = [], [], []
    for name, frames in shapes:
        # The checks: brellix's bytes are ASE's, and every frame reads as ASE reads it.
        ase.io.write(path, frames, format="extxyz")
        bio.write(ours_path, frames)
        with open(path, "rb") as f, open(ours_path, "rb") as g:
            theirs_bytes, ours_bytes = f.read(), g.read()
        same = {"write": ours_bytes == theirs_bytes}
        if not same["write"]:
            at = next((k for k, (a, b) in enumerate(zip(ours_bytes, theirs_bytes)) if a != b),
                      min(len(ours_bytes), len(theirs_bytes)))
            problems.append(f"{name}: brellix's file differs from ASE's from byte {at}")
        ase_frames = ase.io.read(path, ":", format="extxyz")
        found = frame_differences(bio.read(path, ":"), ase_frames)
        same["read"] = not found
        problems += [f"{name}: read: {d}" for d in found[:5]]
        found = frame_differences(list(bio.read_columns(path)), ase_frames)
        same["read_columns"] = not found
        problems += [f"{name}: read_columns: {d}" for d in found[:5]]
        if "chemfiles" in peers:
            theirs = chemfiles_read(path)
            if len(theirs) != len(ase_frames) or not all(
                    np.allclose(f.positions, a.positions, rtol=1e-14, atol=1e-14)
                    for f, a in zip(theirs, ase_frames)):
                problems.append(f"{name}: chemfiles reads other frames or positions")
            else:  # its float parser is not correctly rounded: how often it misses
                off = sum(int((np.asarray(f.positions) != a.positions).sum())
                          for f, a in zip(theirs, ase_frames))
                total = sum(a.positions.size for a in ase_frames)
                peer_notes.append(f"{name}: chemfiles reads {off:,} of {total:,} coordinates "
                                  f"a bit or a few off the nearest double (ASE, brellix: 0)")
            chem_frames = theirs
        os.unlink(ours_path)
        runs_of = {
            "write": {
                "1t": fresh(path, lambda p, fr=frames: bio.write(p, fr, n_threads=1)),
                "all": fresh(path, lambda p, fr=frames: bio.write(p, fr, n_threads=cores)),
                **{peer: fresh(path, lambda p, f=peer, fr=frames:
                               ase.io.write(p, fr, format=formats[f]))
                   for peer in peers if peer != "chemfiles"}},
            "read": {
                "1t": lambda: bio.read(path, ":", n_threads=1),
                "all": lambda: bio.read(path, ":", n_threads=cores),
                **{peer: lambda f=peer: ase.io.read(path, ":", format=formats[f])
                   for peer in peers if peer != "chemfiles"}},
            "read_columns": {
                "1t": lambda: bio.read_columns(path, n_threads=1),
                "all": lambda: bio.read_columns(path, n_threads=cores)},
        }
        if "chemfiles" in peers:
            runs_of["write"]["chemfiles"] = fresh(
                path, lambda p, fr=chem_frames: chemfiles_write(p, fr))
            runs_of["read"]["chemfiles"] = lambda: chemfiles_read(path)
        # The readers are the same for both ways of reading: timed once.
        peer_reads: dict = {}
        for op, fns in runs_of.items():
            if op == "read":
                ase.io.write(path, frames, format="extxyz")
            t = {label: median_time(fn, runs) for label, fn in fns.items()}
            if op == "read":
                peer_reads = {k: v for k, v in t.items() if k in peers}
            elif op == "read_columns":
                t.update(peer_reads)

            def cell(peer, t=t):
                """A peer's time and its ratio to brellix on one thread."""
                mine = t.get(peer)
                return (f"{mine * 1e3:.1f}", f"{mine / t['1t']:.1f}x") if mine else ("-", "-")

            (lib_ms, vs_lib), (chem_ms, vs_chem) = cell("cextxyz"), cell("chemfiles")
            print(f"| {name} | {op} | {t['1t'] * 1e3:.1f} | {t['all'] * 1e3:.1f} | "
                  f"{t['ase'] * 1e3:.1f} | {lib_ms} | {chem_ms} | {t['ase'] / t['1t']:.1f}x | "
                  f"{vs_lib} | {vs_chem} | {t['1t'] / t['all']:.2f}x | "
                  f"{'yes' if same[op] else 'NO'} |", flush=True)
        peaks.append((name, *read_columns_peak(path)))
    print()
    print("| file | read_columns peak MB | arrays MB | peak over arrays |")
    print("|---|---|---|---|")
    for name, peak, arrays in peaks:
        print(f"| {name} | {peak / 2**20:.1f} | {arrays / 2**20:.1f} | {peak / arrays:.2f}x |")
    for problem in problems:
        print(f"  NOT THE SAME: {problem}")
    for note in peer_notes:
        print(f"  note: {note}")
    os.unlink(path)
    os.rmdir(folder)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
