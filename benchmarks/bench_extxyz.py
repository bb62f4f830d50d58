"""Extended XYZ atom blocks: brellix beside ASE's extxyz reader and writer.

One frame of 1,000, 100,000 and 1,000,000 atoms with species, positions
(3 floats) and forces (3 floats). The brellix times include preparing the
arguments from the ase.Atoms (writing) and splitting the frame's text into
lines (reading); ASE's include its whole frame handling, as a user sees it.
MB/s counts the atom block's text. Both sides: one warm-up call, the median
of three timed runs, taking turns (benchmarks/timing.py); the blocks written
are compared byte for byte and the blocks read with ASE's frame. Run:

    pip install ase
    python benchmarks/bench_extxyz.py [--quick]
"""

import io
import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from timing import measure, protocol  # noqa: E402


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


def main():
    import ase.io

    sizes = [1000, 100_000] if "--quick" in sys.argv else [1000, 100_000, 1_000_000]
    runs = 3
    print(f"one thread on each side; {protocol(runs)}: the atom blocks written byte for "
          "byte, the blocks read as ASE reads the frame (symbols, positions, forces)")
    print("| atoms | block MB | write brellix ms | write ASE ms | write speed-up | "
          "brellix MB/s | read brellix ms | read ASE ms | read speed-up | brellix MB/s |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for n in sizes:
        atoms = make_atoms(n)

        def ase_write(atoms=atoms):
            buf = io.StringIO()
            ase.io.write(buf, atoms, format="extxyz")
            return buf.getvalue()

        written, texts = measure({"brellix": lambda atoms=atoms: brellix_block(atoms),
                                  "ASE": ase_write}, runs)
        block, frame = texts["brellix"], texts["ASE"]
        ase_block = "".join(frame.splitlines(keepends=True)[2:])
        assert ase_block == block, "brellix and ASE wrote different atom blocks"
        mb = len(block.encode()) / 1e6

        read, frames = measure({
            "brellix": lambda block=block: brellix_read(block),
            "ASE": lambda frame=frame: ase.io.read(io.StringIO(frame), format="extxyz")}, runs)
        parsed, back = frames["brellix"], frames["ASE"]
        assert parsed["strs"] == [back.get_chemical_symbols()], "symbols differ"
        assert np.array_equal(parsed["floats"][:, :3], back.positions), "positions differ"
        assert np.array_equal(parsed["floats"][:, 3:], back.calc.results["forces"]), \
            "forces differ"
        t_ours, t_ase = written["brellix"], written["ASE"]
        t_read, t_ase_read = read["brellix"], read["ASE"]
        print(f"| {n} | {mb:.1f} | {t_ours * 1e3:.2f} | {t_ase * 1e3:.1f} | "
              f"{t_ase / t_ours:.0f}x | {mb / t_ours:.0f} | {t_read * 1e3:.2f} | "
              f"{t_ase_read * 1e3:.1f} | {t_ase_read / t_read:.0f}x | {mb / t_read:.0f} |",
              flush=True)


if __name__ == "__main__":
    main()
