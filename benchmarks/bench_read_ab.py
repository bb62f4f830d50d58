"""Reading atom lines with two builds of _atomblock, in one process, alternating.

Compares a change to the readers fairly on a busy machine: both builds read
the same lines (species, then 6 floats as the writer formats them, the
shape of a positions + forces frame) in alternating rounds, and the best
round of each counts. Give two directories that each hold an installed
brellix package (e.g. a copy of site-packages/brellix taken before a change,
and the current one):

    python benchmarks/bench_read_ab.py BEFORE_DIR AFTER_DIR [--atoms N] [--rounds R]
"""

import argparse
import glob
import importlib.machinery
import importlib.util
import os
import time

import numpy as np


def load_atomblock(package_dir):
    """The _atomblock extension of the brellix package in package_dir."""
    (path,) = glob.glob(os.path.join(package_dir, "brellix", "_atomblock.*.so"))
    loader = importlib.machinery.ExtensionFileLoader("brellix._atomblock", path)
    spec = importlib.util.spec_from_file_location("brellix._atomblock", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def atom_lines(module, n, seed=0):
    rng = np.random.default_rng(seed)
    side = (n * 11.8) ** (1 / 3)
    floats = np.hstack([rng.uniform(0, side, (n, 3)), rng.normal(0, 1, (n, 3))])
    symbols = np.array(["Cu", "O ", "H "])[rng.integers(0, 3, n)]
    codepoints = symbols.view(np.uint32).reshape(n, -1)
    block = module.write_atoms_nx(codepoints, 2, floats, np.empty((n, 0), np.int64),
                                  np.empty((n, 0), np.uint8), b"sffffff")
    return block.splitlines(), floats


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--atoms", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=200)
    args = parser.parse_args()
    builds = {"before": load_atomblock(args.before), "after": load_atomblock(args.after)}
    lines, floats = atom_lines(builds["after"], args.atoms)
    results = {name: m.read_atom_lines_nx(lines, b"sffffff")["floats"]
               for name, m in builds.items()}
    assert np.array_equal(results["before"].view(np.uint64), results["after"].view(np.uint64))
    best = dict.fromkeys(builds, float("inf"))
    for r in range(args.rounds):
        order = list(builds) if r % 2 == 0 else list(builds)[::-1]
        for name in order:
            t0 = time.perf_counter()
            builds[name].read_atom_lines_nx(lines, b"sffffff")
            best[name] = min(best[name], time.perf_counter() - t0)
    ns_per_float = {name: t / floats.size * 1e9 for name, t in best.items()}
    for name in builds:
        print(f"{name}: best {best[name] * 1e3:.2f} ms for {args.atoms} lines "
              f"({ns_per_float[name]:.2f} ns per float token)")
    print(f"after / before: {best['after'] / best['before']:.3f}")


if __name__ == "__main__":
    main()
