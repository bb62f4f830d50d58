"""Whole extended XYZ trajectories: brellix.io beside ASE's extxyz and, where
installed, libAtoms' C extxyz through its ASE plugin (format "cextxyz").

100 frames of 10,000 atoms (species, positions, forces; energy and stress in
the info), written to and read from a file on disk. Run:

    pip install ase ase-extxyz      # ase-extxyz brings libAtoms' extxyz
    python benchmarks/bench_trajectory.py [--frames N] [--atoms N]
"""

import argparse
import os
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402


def timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def main():
    import ase.io
    from ase.io.formats import ioformats

    from brellix import io as bio
    from brellix.cli import sample_trajectory

    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--atoms", type=int, default=10000)
    args = parser.parse_args()
    images = sample_trajectory(args.frames, args.atoms)
    peers = [("brellix", lambda p: bio.write(p, images), lambda p: bio.read(p, ":")),
             ("ASE extxyz", lambda p: ase.io.write(p, images, format="extxyz"),
              lambda p: ase.io.read(p, ":", format="extxyz"))]
    if "cextxyz" in ioformats:
        peers.append(("libAtoms extxyz", lambda p: ase.io.write(p, images, format="cextxyz"),
                      lambda p: ase.io.read(p, ":", format="cextxyz")))
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name, write, read in peers:
            path = os.path.join(tmp, name.split()[0] + ".xyz")
            t_write, _ = timed(lambda write=write, path=path: write(path))
            size = os.path.getsize(path) / 1e6
            t_read, back = timed(lambda read=read, path=path: read(path))
            assert len(back) == len(images)
            assert np.allclose(back[-1].positions, images[-1].positions, atol=1e-8)
            rows.append((name, t_write, t_read, size))
    ours = rows[0]
    print(f"{args.frames} frames x {args.atoms} atoms ({ours[3]:.0f} MB)")
    print("| writer/reader | write s | read s | write vs brellix | read vs brellix |")
    print("|---|---|---|---|---|")
    for name, t_write, t_read, _ in rows:
        print(f"| {name} | {t_write:.2f} | {t_read:.2f} | {t_write / ours[1]:.1f}x | "
              f"{t_read / ours[2]:.1f}x |")


if __name__ == "__main__":
    main()
