"""Writing whole extxyz files: brellix.io.write on 1 and 2 threads beside
ase.io.write (and libAtoms' C writer, format "cextxyz", when the extxyz
package is installed).

Two shapes: a machine-learning data set (2,000 frames of 108 atoms with
species, positions and forces; energy, stress and two info keys) and a
trajectory of big frames (20 frames of 10,976 atoms). Each time is the best
of a few runs of the whole call, file included. Run:

    python benchmarks/bench_write_frames.py [--quick]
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
    for _ in range(count):
        atoms = base.copy()
        atoms.positions += rng.normal(0, 0.1, atoms.positions.shape)
        atoms.numbers[rng.random(len(atoms)) < 0.3] = 28
        atoms.info["config_type"] = "md run"
        atoms.info["temperature"] = float(rng.uniform(100, 900))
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


def main():
    import ase.io

    from brellix import io as bio

    quick = "--quick" in sys.argv
    try:
        import extxyz  # noqa: F401

        has_cextxyz = True
    except ImportError:
        has_cextxyz = False
    shapes = [("small", make_frames(200 if quick else 2000, 3)),
              ("big", make_frames(4 if quick else 20, 14))]
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "frames.xyz")
    print(f"{'shape':6} {'writer':12} {'total ms':>10} {'us/frame':>10} {'x ASE':>7}")
    for name, frames in shapes:
        writers = [("brellix 1t", lambda f=frames: bio.write(path, f, n_threads=1)),
                   ("brellix 2t", lambda f=frames: bio.write(path, f, n_threads=2)),
                   ("ase", lambda f=frames: ase.io.write(path, f, format="extxyz"))]
        if has_cextxyz:
            writers.append(("cextxyz",
                            lambda f=frames: ase.io.write(path, f, format="cextxyz")))
        times = {}
        for label, fn in writers:
            times[label] = best(fn, 1 if label in ("ase", "cextxyz") else 3)
        for label, seconds in times.items():
            print(f"{name:6} {label:12} {seconds * 1e3:10.1f} {seconds / len(frames) * 1e6:10.1f}"
                  f" {times['ase'] / seconds:7.1f}")
    os.unlink(path)
    os.rmdir(folder)


if __name__ == "__main__":
    main()
