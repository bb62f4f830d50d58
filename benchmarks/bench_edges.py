"""Edges of extended XYZ files, timed beside ASE:

  wide   a frame of 2 atoms whose Properties string has 10,000 and 50,000
         columns (reading it, brellix against ASE's extxyz);
  write  a 23 MB file (40,000 atoms x 10 frames) written by brellix.io.write to a new name, over an
         existing file, and both with durable=True (the file and its
         folder flushed to disk), beside ASE's write over an existing file.

Both sides, every row: one warm-up call, the median of three runs of the
whole call on a file on disk, the rows taking turns (benchmarks/timing.py),
one thread; frames read are compared with ASE's, files written with ASE's
byte for byte.

    .venv-py313/bin/python benchmarks/bench_edges.py [wide] [write] [--quick]
                                            # (or .venv-bench, benchmarks/setup.sh)
"""

import os
import sys
import tempfile

from timing import measure, protocol, ratio

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


def same_frames(ours, theirs):
    """The same atoms, cell, pbc and per-atom arrays, floats bit for bit."""
    import numpy as np

    return (ours == theirs and sorted(ours.arrays) == sorted(theirs.arrays)
            and all(np.array_equal(ours.arrays[k], theirs.arrays[k]) for k in ours.arrays)
            and ours.info == theirs.info)


def wide(folder, runs, quick):
    import ase.io

    from brellix import io as bio

    print(f"wide Properties, 2 atoms; one thread on each side; {protocol(runs)}")
    print("| columns | brellix ms | ASE ms | ASE / brellix | same frame |")
    print("|---|---|---|---|---|")
    agree = True
    for columns in (1_000, 5_000) if quick else (10_000, 50_000):
        path = os.path.join(folder, f"wide{columns}.xyz")
        properties = "species:S:1:pos:R:3:" + ":".join(f"c{k}:R:1" for k in range(columns))
        row = "H 0 0 0 " + " ".join(["1.5"] * columns)
        with open(path, "w") as f:
            f.write(f"2\nProperties={properties}\n{row}\n{row}\n")
        seconds, frames = measure({"brellix": lambda path=path: bio.read(path, n_threads=1),
                                   "ASE": lambda path=path: ase.io.read(path, format="extxyz")},
                                  runs)
        same = same_frames(frames["brellix"], frames["ASE"])
        agree = agree and same
        print(f"| {columns:,} | {seconds['brellix'] * 1e3:.1f} | {seconds['ASE'] * 1e3:.1f} | "
              f"{ratio(seconds['ASE'], seconds['brellix'])} | {'yes' if same else 'NO'} |",
              flush=True)
    return agree


def write(folder, runs, quick):
    import ase.io
    from ase.build import bulk

    from brellix import io as bio

    atoms = bulk("Cu", "fcc", a=3.6, cubic=True) * ((5, 5, 5) if quick else (20, 20, 25))
    atoms.rattle(0.1, seed=0)
    frames = [atoms] * 10
    path = os.path.join(folder, "w.xyz")

    def new(**kwargs):
        def run():
            if os.path.exists(path):
                os.unlink(path)
            bio.write(path, frames, n_threads=1, **kwargs)
        return run

    rows = {"a new file": new(),
            "over an existing file": lambda: bio.write(path, frames, n_threads=1),
            "a new file, durable": new(durable=True),
            "over an existing file, durable": lambda: bio.write(path, frames, n_threads=1,
                                                                durable=True),
            "ASE, over an existing file": lambda: ase.io.write(path, frames, format="extxyz")}
    seconds, _ = measure(rows, runs)  # the rows take turns: the file is always there
    ase.io.write(path, frames, format="extxyz")
    with open(path, "rb") as f:
        theirs = f.read()
    same = {}
    for label, run in rows.items():
        run()
        with open(path, "rb") as f:
            same[label] = f.read() == theirs
    print(f"write {len(theirs) / 1e6:.1f} MB; one thread on each side; {protocol(runs)} "
          "(each file against ASE's, byte for byte)")
    print("| call | ms | / ASE's | same bytes as ASE |")
    print("|---|---|---|---|")
    for label, t in seconds.items():
        print(f"| {label} | {t * 1e3:.1f} | {t / seconds['ASE, over an existing file']:.2f} | "
              f"{'yes' if same[label] else 'NO'} |")
    return all(same.values())


def main():
    runs = 3
    groups = [a for a in sys.argv[1:] if not a.startswith("--")]
    agree = True
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        if not groups or "wide" in groups:
            agree = wide(folder, runs, "--quick" in sys.argv) and agree
        if not groups or "write" in groups:
            agree = write(folder, runs, "--quick" in sys.argv) and agree
    return 0 if agree else 1


if __name__ == "__main__":
    sys.exit(main())
