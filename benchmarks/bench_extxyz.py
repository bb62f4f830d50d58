"""Extended XYZ atom blocks: brellix beside ASE's extxyz reader and writer.

One frame of 1,000, 100,000 and 1,000,000 atoms with species, positions
(3 floats) and forces (3 floats). The brellix times include preparing the
arguments from the ase.Atoms (writing) and splitting the frame's text into
lines (reading); ASE's include its whole frame handling, as a user sees it.
MB/s counts the atom block's text. Run:

    pip install ase
    python benchmarks/bench_extxyz.py [--quick]
"""

import io
import os
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402


def make_atoms(n, seed=0):
    from ase import Atoms
    from ase.calculators.singlepoint import SinglePointCalculator

    rng = np.random.default_rng(seed)
    side = (n * 11.8) ** (1 / 3)
    atoms = Atoms(symbols=rng.choice(["Cu", "O", "H"], size=n).tolist(),
                  positions=rng.uniform(0, side, (n, 3)), cell=np.eye(3) * side, pbc=True)
    atoms.calc = SinglePointCalculator(atoms, forces=rng.normal(0, 1, (n, 3)))
    return atoms


SYMBOLS = None


def brellix_block(atoms):
    from ase.data import chemical_symbols

    from brellix._atomblock import write_atoms_nx

    global SYMBOLS
    if SYMBOLS is None:
        SYMBOLS = np.array(chemical_symbols)
    n = len(atoms)
    # Symbols straight from the atomic numbers, as UTF-32 code points.
    symbols = SYMBOLS[atoms.numbers]
    width = max((len(s) for s in SYMBOLS[np.unique(atoms.numbers)]), default=0)
    codepoints = symbols.view(np.uint32).reshape(n, -1)
    floats = np.hstack([atoms.positions, atoms.calc.results["forces"]])
    return write_atoms_nx(codepoints, width, floats, np.empty((n, 0), np.int64),
                          np.empty((n, 0), np.uint8), b"sffffff")


def brellix_read(block):
    from brellix._atomblock import read_atom_lines_nx

    return read_atom_lines_nx(block.splitlines(), b"sffffff")


def best(fn, budget=1.0):
    t0 = time.perf_counter()
    result = fn()
    first = time.perf_counter() - t0
    times = [first]
    for _ in range(max(0, min(9, int(budget / max(first, 1e-6))))):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


def main():
    import ase.io

    sizes = [1000, 100_000] if "--quick" in sys.argv else [1000, 100_000, 1_000_000]
    print("| atoms | block MB | write brellix ms | write ASE ms | write speed-up | "
          "brellix MB/s | read brellix ms | read ASE ms | read speed-up | brellix MB/s |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for n in sizes:
        atoms = make_atoms(n)
        t_ours, block = best(lambda atoms=atoms: brellix_block(atoms))

        def ase_write(atoms=atoms):
            buf = io.StringIO()
            ase.io.write(buf, atoms, format="extxyz")
            return buf.getvalue()

        t_ase, frame = best(ase_write, budget=0.5)
        ase_block = "".join(frame.splitlines(keepends=True)[2:])
        assert ase_block == block, "brellix and ASE wrote different atom blocks"
        mb = len(block.encode()) / 1e6

        t_read, parsed = best(lambda block=block: brellix_read(block))
        t_ase_read, back = best(
            lambda frame=frame: ase.io.read(io.StringIO(frame), format="extxyz"), budget=0.5)
        assert np.array_equal(parsed["floats"][:, :3], back.positions)
        print(f"| {n} | {mb:.1f} | {t_ours * 1e3:.2f} | {t_ase * 1e3:.1f} | "
              f"{t_ase / t_ours:.0f}x | {mb / t_ours:.0f} | {t_read * 1e3:.2f} | "
              f"{t_ase_read * 1e3:.1f} | {t_ase_read / t_read:.0f}x | {mb / t_read:.0f} |",
              flush=True)


if __name__ == "__main__":
    main()
