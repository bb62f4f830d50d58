"""Whole extended XYZ files, read and written: brellix.io on one thread and
on every core beside ASE's extxyz and libAtoms' C extxyz (through its ASE
plugin, format "cextxyz").

Two files, fcc Cu/Ni with species, positions and forces per atom, energy,
stress and two info keys per frame:
  big    20 frames of 10,976 atoms;
  small  5,000 frames of 108 atoms (a machine-learning data set).
Each time is the whole call on a file on disk (writing makes a new file),
the best of a few runs (one run for the slow peers); the ratios are the
peer's time over brellix's on one thread. Set-up and run:

    bash benchmarks/setup.sh            # .venv-bench: ase, extxyz, ase-extxyz, ... and brellix
    .venv-bench/bin/python benchmarks/bench_extxyz_files.py [--quick]
"""

import os
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402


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


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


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
    from brellix._threads import thread_count

    quick = "--quick" in sys.argv
    formats = {"ase": "extxyz", "cextxyz": "cextxyz"}
    cores = thread_count()
    try:
        import extxyz  # noqa: F401

        peers = ["ase", "cextxyz"]
    except ImportError:
        print("libAtoms' extxyz is not installed (benchmarks/setup.sh): its columns are empty")
        peers = ["ase"]
    shapes = [("big", make_frames(4 if quick else 20, 14)),
              ("small", make_frames(500 if quick else 5000, 3))]
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "frames.xyz")
    header = (f"{'file':6} {'op':6} {'brellix 1t ms':>14} {f'brellix {cores}t ms':>14} "
              f"{'ASE ms':>10} {'libAtoms ms':>12} {'x ASE':>7} {'x libAtoms':>11} "
              f"{f'{cores}t vs 1t':>9}")
    print(header)
    for name, frames in shapes:
        ase.io.write(path, frames, format="extxyz")
        reference = ase.io.read(path, -1, format="extxyz")
        check = bio.read(path, -1)
        assert np.array_equal(check.positions, reference.positions) and check == reference
        runs = {
            "write": {
                "1t": fresh(path, lambda p, fr=frames: bio.write(p, fr, n_threads=1)),
                "all": fresh(path, lambda p, fr=frames: bio.write(p, fr, n_threads=cores)),
                **{peer: fresh(path, lambda p, f=peer, fr=frames:
                               ase.io.write(p, fr, format=formats[f]))
                   for peer in peers}},
            "read": {
                "1t": lambda: bio.read(path, ":", n_threads=1),
                "all": lambda: bio.read(path, ":", n_threads=cores),
                **{peer: lambda f=peer: ase.io.read(path, ":", format=formats[f])
                   for peer in peers}},
        }
        for op, fns in runs.items():
            if op == "read":
                ase.io.write(path, frames, format="extxyz")
            t = {label: best(fn, 1 if label == "ase" else 3) for label, fn in fns.items()}
            lib = t.get("cextxyz")
            print(f"{name:6} {op:6} {t['1t'] * 1e3:14.1f} {t['all'] * 1e3:14.1f} "
                  f"{t['ase'] * 1e3:10.1f} {lib * 1e3 if lib else float('nan'):12.1f} "
                  f"{t['ase'] / t['1t']:7.1f} {lib / t['1t'] if lib else float('nan'):11.2f} "
                  f"{t['1t'] / t['all']:9.2f}", flush=True)
    os.unlink(path)
    os.rmdir(folder)


if __name__ == "__main__":
    main()
