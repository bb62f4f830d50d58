"""Edges of extended XYZ files, timed beside ASE:

  wide   a frame of 2 atoms whose Properties string has 10,000 and 50,000
         columns (reading it, brellix against ASE's extxyz);
  write  a 23 MB file written by brellix.io.write to a new name, over an
         existing file, and both with durable=True (the file and its
         folder flushed to disk), beside ASE's write over an existing file.

Each time is the best of a few runs of the whole call on a file on disk.

    .venv-py313/bin/python benchmarks/bench_edges.py     # (or .venv-bench, benchmarks/setup.sh)
"""

import os
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


def best(fn, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def wide(folder):
    import ase.io

    from brellix import io as bio

    print("wide Properties, 2 atoms     brellix        ASE")
    for columns in (10_000, 50_000):
        path = os.path.join(folder, f"wide{columns}.xyz")
        properties = "species:S:1:pos:R:3:" + ":".join(f"c{k}:R:1" for k in range(columns))
        row = "H 0 0 0 " + " ".join(["1.5"] * columns)
        with open(path, "w") as f:
            f.write(f"2\nProperties={properties}\n{row}\n{row}\n")
        ours = best(lambda path=path: bio.read(path))
        theirs = best(lambda path=path: ase.io.read(path, format="extxyz"), repeat=2)
        print(f"  {columns:6,} columns        {ours * 1e3:8.1f} ms  {theirs * 1e3:8.1f} ms")


def write(folder):
    import ase.io
    from ase.build import bulk

    from brellix import io as bio

    atoms = bulk("Cu", "fcc", a=3.6, cubic=True) * (20, 20, 25)  # 40,000 atoms
    atoms.rattle(0.1, seed=0)
    frames = [atoms] * 10
    path = os.path.join(folder, "w.xyz")

    def new(**kwargs):
        def run():
            if os.path.exists(path):
                os.unlink(path)
            bio.write(path, frames, **kwargs)
        return run

    bio.write(path, frames)
    size = os.path.getsize(path) / 1e6
    runs = [("a new file", new()), ("over an existing file", lambda: bio.write(path, frames)),
            ("a new file, durable", new(durable=True)),
            ("over an existing file, durable", lambda: bio.write(path, frames, durable=True)),
            ("ASE, over an existing file",
             lambda: ase.io.write(path, frames, format="extxyz"))]
    print(f"write {size:.0f} MB")
    for label, run in runs:
        run()  # the page cache warm, the file there (or not) as the run needs it
        seconds = best(run, repeat=2 if label.startswith("ASE") else 11)
        print(f"  {label:32} {seconds * 1e3:8.1f} ms")


def main():
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        if len(sys.argv) < 2 or "wide" in sys.argv:
            wide(folder)
        if len(sys.argv) < 2 or "write" in sys.argv:
            write(folder)


if __name__ == "__main__":
    main()
