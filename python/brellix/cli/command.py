"""The ``brellix`` command (also ``python -m brellix``).

    brellix bench [FILE] [--atoms N] [--frames F] [--runs R]
    brellix neighbors FILE --cutoff R
    brellix convert IN OUT [--durable]
    brellix stats FILE... [--cutoff R] [--e0 fit|none|H=-13.6,O=-432.1] [--json OUT|-]
                  [--plot OUT.png|DIR] [--scheduler ADDRESS]
    brellix pack FILE... STORE [--index-dir DIR] [--overwrite]
    brellix unpack STORE OUT [--durable]

With no command it prints its usage (exit status 2). Errors are reported as
one line on stderr with exit status 1 (2 for a wrong argument), naming the
file (and the line or frame); a reader of the output that leaves (``| head``)
ends the command quietly, with the status 141 of a process ended by SIGPIPE.
Long work shows a progress bar on stderr when it is a terminal, cleared
before each line of output. ``convert`` writes OUT through
``brellix.io.write``: OUT is replaced only once every frame is written, so a
failed conversion leaves it as it was, and IN may be OUT.
"""

from __future__ import annotations

import argparse
import io
import os
import statistics
import struct
import sys
import time
from fractions import Fraction

import numpy as np

from ..arguments import thread_count


class _Progress:
    """A one-line progress bar on stderr, silent when stderr is no terminal.
    As a context manager it erases itself on the way out, errors included,
    so that nothing printed after it shares its line."""

    def __init__(self, total: int | None, label: str):
        self.total, self.label, self.done = total, label, 0
        self.active = sys.stderr.isatty()

    def step(self, n: int = 1) -> None:
        self.done += n
        self.draw()

    def draw(self) -> None:
        if not self.active:
            return
        if self.total:
            filled = int(30 * self.done / self.total)
            bar = "#" * filled + "-" * (30 - filled)
            sys.stderr.write(f"\r{self.label} [{bar}] {self.done}/{self.total}")
        else:
            sys.stderr.write(f"\r{self.label} {self.done}")
        sys.stderr.flush()

    def clear(self) -> None:
        """Erase the bar, so that the next output starts on a clean line."""
        if self.active:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()

    def print(self, line: str) -> None:
        """Print a line of output on stdout with the bar out of its way
        (the next step draws it again)."""
        self.clear()
        print(line, flush=True)

    def __enter__(self) -> _Progress:
        return self

    def __exit__(self, *exc) -> None:
        self.clear()


def _seconds(fn) -> float:
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def _side_by_side(ours, theirs, runs: int):
    """Times two calls alike: one warm-up run of each (whose results are
    returned for the check), then `runs` timed runs of each, alternating so
    that the machine's changes of speed fall on both; the medians."""
    ours_result, theirs_result = ours(), theirs()
    ours_times, theirs_times = [], []
    for _ in range(runs):
        ours_times.append(_seconds(ours))
        theirs_times.append(_seconds(theirs))
    return (statistics.median(ours_times), statistics.median(theirs_times), ours_result,
            theirs_result)


def _crystal(repeat: int):
    from ase.build import bulk

    atoms = bulk("Cu", "fcc", a=3.6, cubic=True).repeat(repeat)
    atoms.rattle(0.05, seed=0)
    return atoms


def sample_trajectory(frames: int, natoms: int):
    """Random frames of Cu, O and H with energy, forces and stress, for benchmarks."""
    from ase import Atoms
    from ase.calculators.singlepoint import SinglePointCalculator

    rng = np.random.default_rng(0)
    side = (natoms * 11.8) ** (1 / 3)
    images = []
    for f in range(frames):
        atoms = Atoms(symbols=rng.choice(["Cu", "O", "H"], size=natoms).tolist(),
                      positions=rng.uniform(0, side, (natoms, 3)), cell=np.eye(3) * side, pbc=True)
        atoms.calc = SinglePointCalculator(atoms, energy=float(rng.normal()),
                                           forces=rng.normal(size=(natoms, 3)),
                                           stress=rng.normal(size=6))
        atoms.info["step"] = f
        images.append(atoms)
    return images


def _float_bits(a: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(a).view(f"u{a.dtype.itemsize}")


def _same_value(x, y) -> bool:
    """Same type and value; floats bit for bit (-0.0 is not 0.0, NaN
    payloads count), in arrays, lists and dicts too."""
    if type(x) is not type(y):
        return False
    if isinstance(x, np.ndarray):
        if x.dtype != y.dtype or x.shape != y.shape:
            return False
        if x.dtype.kind in "fc":
            return bool(np.array_equal(_float_bits(x), _float_bits(y)))
        return bool(np.array_equal(x, y))
    if isinstance(x, (float, np.floating)):
        return struct.pack("<d", x) == struct.pack("<d", y)
    if isinstance(x, (list, tuple)):
        return len(x) == len(y) and all(map(_same_value, x, y))
    if isinstance(x, dict):
        return list(x) == list(y) and all(_same_value(x[k], y[k]) for k in x)
    return bool(x == y)


def _shift_is_exact(S, cell) -> bool:
    """Whether every product S[m] * cell[m][k] and every sum of them is a
    double, so that S @ cell has the same bits in any order of operations."""
    for k in range(3):
        p = [Fraction(int(S[m])) * Fraction(float(cell[m][k])) for m in range(3)]
        for subset in ((0,), (1,), (2,), (0, 1), (0, 2), (1, 2), (0, 1, 2)):
            exact = sum((p[m] for m in subset), Fraction(0))
            if Fraction(float(exact)) != exact:
                return False
    return True


def _same_pairs(ours, theirs, atoms) -> bool:
    """(i, j, d, S) from brellix and from ASE: the same (i, j, S) set, and d
    bit for bit where both compute it by the same operations, which is
    wherever S @ cell is exact. Elsewhere ASE's S @ cell is a BLAS product
    (fused multiply-adds, its own order of the three terms) whose last bit
    may differ from ours: d within 8 roundings of the magnitudes of its
    terms there."""
    def canonical(r):
        i, j, d, S = r
        order = np.lexsort((S[:, 2], S[:, 1], S[:, 0], j, i))
        return i[order], j[order], d[order], S[order]

    (i, j, d, S), (i2, j2, d2, S2) = canonical(ours), canonical(theirs)
    if not (len(i) == len(i2) and np.array_equal(i, i2) and np.array_equal(j, j2)
            and np.array_equal(S, S2) and d.dtype == d2.dtype):
        return False
    if not len(i):
        return True
    cell = np.asarray(atoms.get_cell(complete=True), dtype=np.float64)
    shifts, which = np.unique(S, axis=0, return_inverse=True)
    exact = np.array([_shift_is_exact(s, cell) for s in shifts])[which.reshape(-1)]
    if not np.array_equal(_float_bits(d[exact]), _float_bits(d2[exact])):
        return False
    pos = atoms.positions
    terms = np.abs(S[~exact]) @ np.abs(cell) + np.abs(pos[i[~exact]]) + np.abs(pos[j[~exact]])
    bound = 8 * 2.0**-52 * (np.sqrt(np.sum(terms * terms, axis=1)) + d[~exact])
    return bool(np.all(np.abs(d[~exact] - d2[~exact]) <= bound))


def _same_frame(a, b) -> bool:
    """Same atoms, cell, pbc, per-atom arrays, info and calculator results,
    floats bit for bit."""
    if a != b or not _same_value(a.arrays, b.arrays) or not _same_value(a.info, b.info):
        return False
    if not _same_value(a.cell.array, b.cell.array) or not _same_value(a.pbc, b.pbc):
        return False
    ra = a.calc.results if a.calc else {}
    rb = b.calc.results if b.calc else {}
    return sorted(ra) == sorted(rb) and all(_same_value(ra[k], rb[k]) for k in ra)


def bench(args) -> int:
    """brellix vs ASE on neighbor lists and extxyz writing and reading."""
    import ase.io
    from ase.neighborlist import neighbor_list as ase_neighbor_list

    from .. import io as bio
    from ..neighbors.single import neighbor_list

    rows = []
    if args.file:
        images = list(bio.iread(args.file))
        if not images:
            raise ValueError(f"{args.file}: no frames to benchmark")
        structures = [(os.path.basename(args.file), images[-1])]
    else:
        images = sample_trajectory(args.frames, args.atoms)
        structures = [("fcc Cu 4,000 atoms", _crystal(10)), ("fcc Cu 32,000 atoms", _crystal(20))]
    runs = args.runs
    if runs < 1:
        raise ValueError(f"--runs must be at least 1, got {runs}")
    if args.threads is not None:  # every brellix call's default thread count
        if args.threads < 1:
            raise ValueError(f"--threads must be at least 1, got {args.threads}")
        os.environ["BRELLIX_NUM_THREADS"] = str(args.threads)
    threads = thread_count()
    with _Progress(len(structures) * 2 + 2, "bench") as progress:
        for name, atoms in structures:
            for cutoff in (3.0, 5.0):
                t_ours, t_ase, ours, theirs = _side_by_side(
                    lambda: neighbor_list("ijdS", atoms, cutoff),
                    lambda: ase_neighbor_list("ijdS", atoms, cutoff), runs)
                agree = _same_pairs(ours, theirs, atoms)
                rows.append((f"neighbor list, {name}, cutoff {cutoff:g}", t_ours, t_ase, agree))
                progress.step()

        def ase_write():
            buf = io.StringIO()
            ase.io.write(buf, images, format="extxyz")
            return buf.getvalue()

        def ours_write():
            buf = io.StringIO()
            bio.write_extxyz(buf, images)
            return buf.getvalue()

        t_ours, t_ase, ours_text, text = _side_by_side(ours_write, ase_write, runs)
        label = f"{len(images)} frames x {len(images[0])} atoms"
        rows.append((f"extxyz write, {label}", t_ours, t_ase, text == ours_text))
        progress.step()
        t_ours, t_ase, ours, theirs = _side_by_side(
            lambda: list(bio.read_extxyz(io.StringIO(text), ":")),
            lambda: ase.io.read(io.StringIO(text), ":", format="extxyz"), runs)
        agree = len(ours) == len(theirs) and all(map(_same_frame, ours, theirs))
        rows.append((f"extxyz read, {label}", t_ours, t_ase, agree))
        progress.step()

    print(f"medians of {runs} run{'s' if runs != 1 else ''} of each side after one warm-up run "
          "of each, alternating")
    print(f"brellix on up to {threads} thread{'s' if threads != 1 else ''} (--threads), "
          "ASE on 1 (it has no threads)")
    width = max(len(r[0]) for r in rows)
    print(f"{'task':<{width}}  {'brellix':>10}  {'ASE':>10}  {'speed-up':>8}  same result")
    for task, ours_t, ase_t, agree in rows:
        print(f"{task:<{width}}  {ours_t * 1e3:8.1f}ms  {ase_t * 1e3:8.1f}ms  "
              f"{ase_t / ours_t:7.1f}x  {'yes' if agree else 'NO'}")
    return 0 if all(r[3] for r in rows) else 1


def neighbors(args) -> int:
    """Per-frame pair counts and coordination numbers."""
    from .. import io as bio
    from ..neighbors.single import neighbor_list

    if not args.cutoff > 0:  # NaN too: it would find no pair at all
        raise ValueError(f"--cutoff must be a positive number, got {args.cutoff}")
    header = "frame  atoms  pairs  coordination min/mean/max"
    with _Progress(None, "frames") as progress:
        # the header comes with the first frame: an error before it (no such
        # file, a malformed first frame) prints no part of the table
        for k, atoms in enumerate(bio.iread(args.file)):
            if k == 0:
                progress.print(header)
            try:
                i = neighbor_list("i", atoms, args.cutoff)
            except Exception as err:
                raise ValueError(f"{args.file}: frame {k}: {err}") from err
            counts = np.bincount(i, minlength=len(atoms))
            if len(atoms):
                stats = f"{np.min(counts)}/{counts.mean():.2f}/{np.max(counts)}"
            else:
                stats = "-"
            progress.print(f"{k:5d}  {len(atoms):5d}  {len(i):5d}  {stats}")
            progress.step()
    if not progress.done:
        print(header)  # a file of no frames: an empty table
    return 0


def convert(args) -> int:
    """Rewrite a trajectory through the fast reader and writer, frame by frame."""
    from .. import io as bio

    for label, name in (("input", args.input), ("output", args.output)):
        if not name:  # else the error would name the working directory
            raise ValueError(f"the {label} file name is empty")

    def frames():
        for atoms in bio.iread(args.input):
            yield atoms
            progress.step()

    with _Progress(None, "frames") as progress:
        bio.write(args.output, bio.FreshFrames(frames()), durable=args.durable)
    print(f"wrote {progress.done} frame{'' if progress.done == 1 else 's'} to {args.output}")
    return 0


def pack(args) -> int:
    """Convert extxyz files into a column store (see brellix.data)."""
    from ..data import open_columns, pack as pack_files

    out = pack_files(args.files, args.store, index_dir=args.index_dir, overwrite=args.overwrite)
    cols = open_columns(out)
    print(f"packed {len(cols)} frames, {len(cols.numbers)} atoms into {out}")
    return 0


def unpack(args) -> int:
    """Write a column store back as extended XYZ."""
    from ..data import unpack as unpack_store

    if not args.output:
        raise ValueError("the output file name is empty")
    frames = unpack_store(args.store, args.output, durable=args.durable)
    print(f"wrote {frames} frame{'' if frames == 1 else 's'} to {args.output}")
    return 0


def stats(args) -> int:
    """The statistics of a data set (see brellix.cli.stats)."""
    from .stats_run import describe, run

    with _Progress(None, "partitions") as progress:
        result = run(args.files, cutoff=args.cutoff, json_path=args.json, plot_path=args.plot,
                     scheduler=args.scheduler, frames_per_partition=args.frames_per_partition,
                     close=args.close, progress=progress, e0=args.e0)
    # with --json - the JSON is the output; the summary goes to stderr
    out = sys.stderr if args.json == "-" else sys.stdout
    for line in describe(result):
        print(line, file=out)
    return 0


class _Parser(argparse.ArgumentParser):
    """argparse's parser, with its errors as one line (and a pointer to --help)."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="brellix",
        description="Fast neighbor lists and extended XYZ I/O for ASE. With no command, "
                    "prints this help.")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    p = sub.add_parser("bench", help="time brellix against ASE and check that results agree",
                       description="Neighbor lists (cutoffs 3 and 5 A) and extxyz writing and "
                                   "reading, with brellix and with ASE side by side (the median "
                                   "of the same number of runs of each, after a warm-up run); "
                                   "exits 1 if any result differs.")
    p.add_argument("file", nargs="?", help="an extended XYZ file to use instead of the "
                                           "built-in structures")
    p.add_argument("--atoms", type=int, default=10000, help="atoms per built-in frame (10000)")
    p.add_argument("--frames", type=int, default=10, help="built-in frames (10)")
    p.add_argument("--runs", type=int, default=3,
                   help="timed runs of each side, after one warm-up run each (3)")
    p.add_argument("--threads", type=int, default=None,
                   help="threads brellix may use (default: BRELLIX_NUM_THREADS, else every "
                        "core this process may use); ASE uses one")
    p.set_defaults(run=bench)
    p = sub.add_parser("neighbors", help="pair counts and coordination per frame",
                       description="For every frame of FILE: atoms, pairs within the cutoff, "
                                   "and the min/mean/max number of neighbors per atom.")
    p.add_argument("file", help="extended XYZ file")
    p.add_argument("--cutoff", type=float, required=True, help="cutoff distance (A)")
    p.set_defaults(run=neighbors)
    p = sub.add_parser("convert", help="rewrite a trajectory through the fast paths",
                       description="Read IN frame by frame and write it to OUT as extended XYZ "
                                   "(.gz, .bz2 and .xz by suffix). OUT is replaced only when "
                                   "every frame is written; IN may be OUT.")
    p.add_argument("input", metavar="IN", help="extended XYZ file to read")
    p.add_argument("output", metavar="OUT", help="extended XYZ file to write")
    p.add_argument("--durable", action="store_true",
                   help="return only once OUT is on disk (fsync), so that not even a power "
                        "loss right after can leave it empty")
    p.set_defaults(run=convert)
    p = sub.add_parser("stats", help="what to check before training on a data set",
                       description="Frames, atoms and elements; every numeric info key; energy "
                                   "per atom and force norms; with --cutoff the shortest "
                                   "distance per frame and the coordination numbers; and the "
                                   "frames that look broken (atoms too close, NaN values, forces "
                                   "far outside the rest). Runs in this process, or on the Dask "
                                   "cluster at --scheduler; the JSON is the same either way.")
    p.add_argument("files", nargs="+", metavar="FILE", help="extended XYZ files (or globs)")
    p.add_argument("--cutoff", type=float, help="neighbor cutoff (A) for distances and "
                                                "coordination")
    p.add_argument("--e0", default="fit", metavar="fit|none|H=E,O=E",
                   help="reference energies per element: fitted by least squares of energy "
                        "against element counts (fit, the default), none, or given (eV)")
    p.add_argument("--json", metavar="OUT", help="write the statistics as JSON to OUT ('-': "
                                                 "standard output, the summary then going "
                                                 "to standard error)")
    p.add_argument("--plot", metavar="OUT.png", help="draw the histograms and counts to OUT.png "
                                                     "(a folder: to brellix-stats.png in it)")
    p.add_argument("--scheduler", metavar="ADDRESS", help="run on the Dask cluster at ADDRESS "
                                                          "(tcp://host:port)")
    p.add_argument("--frames-per-partition", type=int, default=5000,
                   help="frames a partition (5000)")
    p.add_argument("--close", type=float, default=0.5,
                   help="atoms closer than this (A, finite, 0 or more) make a frame look "
                        "broken (0.5)")
    p.set_defaults(run=stats)
    p = sub.add_parser("pack", help="convert extxyz files into a column store",
                       description="Read the files in chunks of frames and write their columns "
                                   "as .npy files with a JSON manifest into the folder STORE "
                                   "(built beside it and renamed into place once whole), for "
                                   "random access with no parsing (brellix.data).")
    p.add_argument("files", nargs="+", metavar="FILE", help="extended XYZ files (or globs)")
    p.add_argument("store", metavar="STORE", help="the store's folder")
    p.add_argument("--index-dir", metavar="DIR", help="keep the files' frame indices in DIR")
    p.add_argument("--overwrite", action="store_true", help="replace an existing store")
    p.set_defaults(run=pack)
    p = sub.add_parser("unpack", help="write a column store back as extended XYZ",
                       description="Write the frames of the column store STORE to OUT, the "
                                   "bytes brellix.io.write gives for the packed frames.")
    p.add_argument("store", metavar="STORE", help="a folder made by brellix pack")
    p.add_argument("output", metavar="OUT", help="extended XYZ file to write")
    p.add_argument("--durable", action="store_true",
                   help="return only once OUT is on disk (fsync)")
    p.set_defaults(run=unpack)
    return parser


def _reader_gone() -> int:
    """Standard output's reader left (``brellix neighbors F | head -1``):
    end quietly, as Unix tools do, with the status of a process ended by
    SIGPIPE (128 + 13). Standard output is pointed at /dev/null so that
    Python's own flush at exit finds no closed pipe to complain about."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass
    return 128 + 13


def main(argv=None) -> int:
    """Runs the command; returns its exit status. Every error is one line on
    stderr: `brellix: error: ...`."""
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help()
        return 2
    try:
        status = args.run(args)
        sys.stdout.flush()  # a reader gone shows here, not at exit
        return status
    except KeyboardInterrupt:
        print("brellix: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        return _reader_gone()
    except ModuleNotFoundError as err:
        if (err.name or "").partition(".")[0] == "ase":
            message = "the brellix command needs ASE: pip install ase"
        else:
            message = str(err) or f"no module named {err.name!r}"
        print(f"brellix: error: {message}", file=sys.stderr)
        return 1
    except Exception as err:  # one clear line, no traceback
        message = "; ".join([str(err) or type(err).__name__, *getattr(err, "__notes__", ())])
        print(f"brellix: error: {' '.join(message.splitlines())}", file=sys.stderr)
        return 1
