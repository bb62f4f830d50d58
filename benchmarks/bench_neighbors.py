"""Neighbor lists: brellix beside ASE, matscipy and vesin on the same inputs,
and brellix's own options beside the calls they replace.

Groups (``--group NAME``, repeatable; all of them by default):

  peers  periodic fcc Cu (a = 3.6 A, rattled), 256 to 256,000 atoms, cutoffs 5
         and 8 A, all five quantities; Cu with O with a dict of three pair
         cutoffs and with per-atom radii; 1,000,000 random atoms at 2 A with
         only "ij". brellix is the entry users get from brellix.neighborlist
         (brellix._neighbors with ASE's d < cutoff test), on one thread and
         on every core; "_nx" is the compiled one-thread entry that always
         builds all five quantities. vesin with n_threads=1 (its default, 0,
         means every core) and with every core, and sorted=True (pairs in
         our order); vesin's arrays are taken without a copy (copy=False).
  open   random atoms at 0.05 per A^3 without periodic boundaries, cutoff 3 A,
         "ij", one thread: an ASE Atoms without a cell (the unit cell it
         completes to) and with a box around the atoms, against vesin.
  tiny   one Cu atom in a cubic cell of side s, cutoff 3 s (ASE takes minutes
         to hours on the small ones: left out).
  half   the half list (bothways=False) against the full one, 32,000 atoms, 5 A.
  multi  neighbor_lists at 3 and 6 A (one call) against two neighbor_list calls.
  skin   NeighborList builds with natural_cutoffs, rattled fcc Cu: ASE's
         default primitive, its NewPrimitiveNeighborList, brellix's
         NeighborList (ASE's contract, the same pairs) and exact=True.
  md     20 VelocityVerlet steps of EMT on 2,048 Cu atoms, with and without
         brellix.patch_ase().

Every case runs in its own process, so that its peak memory (the max RSS
over the process's baseline after the set-up, during a first, warm-up call)
belongs to that call alone. Times are the median of --runs timed calls after
that warm-up call, the same number for every peer of a row. Each peer's pair
count is checked against brellix's; a peer that fails or differs is named
with the reason under the table. Ratios are the other's time over brellix's
(above 1: brellix is faster) on the same core count. Run:

    bash benchmarks/setup.sh            # .venv-bench: ase, matscipy, vesin and brellix
    .venv-bench/bin/python benchmarks/bench_neighbors.py [--quick] [--group NAME] [--runs N]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no spinning BLAS thread beside us

GROUPS = ["peers", "open", "tiny", "half", "multi", "skin", "md"]
SIZES = [(4, 256), (10, 4000), (20, 32000), (40, 256000)]
CUTOFFS = [5.0, 8.0]
PEERS = ["brellix", "brellix-nx", "ase", "matscipy", "vesin", "vesin-sorted", "brellix-all",
         "vesin-all"]
ASE_LIMIT = 32000  # ASE takes minutes beyond this; its rows stop here
CORES = len(os.sched_getaffinity(0))


# ---- the child: one case in one process ------------------------------------

def fcc_copper(repeat, a=3.6, rattle=0.05, seed=0):
    import numpy as np

    base = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]]) * a
    grid = np.stack(np.meshgrid(*[np.arange(repeat)] * 3, indexing="ij"), -1).reshape(-1, 3) * a
    positions = (grid[:, None, :] + base[None, :, :]).reshape(-1, 3)
    positions += np.random.default_rng(seed).normal(0, rattle, positions.shape)
    return np.eye(3) * a * repeat, positions


def random_atoms(n, density, seed=0):
    import numpy as np

    side = (n / density) ** (1 / 3)
    return side, np.random.default_rng(seed).uniform(0, side, size=(n, 3))


def five(result):
    return len(result[0]), sum(a.nbytes for a in result)


def pair_digest(i, j, S=None):
    """A digest of the set of pairs (i, j, S), or of (i, j) where the call
    gave no S: two peers with the same digest found the same pairs."""
    import hashlib

    import numpy as np

    keys = [np.asarray(i, np.int64), np.asarray(j, np.int64)]
    if S is not None:
        S = np.asarray(S, np.int64).reshape(-1, 3)
        keys += [S[:, 0], S[:, 1], S[:, 2]]
    order = np.lexsort(keys[::-1])
    return hashlib.sha256(np.stack([k[order] for k in keys]).tobytes()).hexdigest()


def peer_pairs(peer, result):
    """(i, j, S or None) of a peer's result: vesin gives its quantities in the
    order asked (i, j, S, d, D), the others i, j, d, D, S."""
    if len(result) == 2:
        return result[0], result[1], None
    if peer.startswith("vesin"):
        return result[0], result[1], result[2]
    return result[0], result[1], result[4]


def peers_case(peer, form, size, cutoff):
    """fn and its (pairs, output bytes) for one peer of the peers group."""
    import numpy as np

    if form == "sparse":  # random atoms at half the density of liquid argon's
        side, pos = random_atoms(size, 0.01)
        cell = np.eye(3) * side
    else:
        cell, pos = fcc_copper(size)
    n = len(pos)
    numbers = np.where(np.arange(n) % 4 == 0, 8, 29).astype(np.int64)  # Cu with O
    pbc = [True, True, True]
    table = {(29, 29): cutoff, (29, 8): 0.8 * cutoff, (8, 8): 0.6 * cutoff}
    zi, zj, cv = zip(*[(a, b, c) for (a, b), c in table.items()])
    radii = np.where(numbers == 8, 0.3 * cutoff, 0.5 * cutoff)
    q = "ij" if form == "sparse" else "ijdDS"
    if peer in ("brellix", "brellix-all"):
        from brellix import _neighbors as nb

        t = 1 if peer == "brellix" else CORES
        return {"scalar": lambda: nb.neighbor_list(pbc, cell, pos, cutoff, q, n_threads=t,
                                                   ase_distance_test=True),
                "sparse": lambda: nb.neighbor_list(pbc, cell, pos, cutoff, q, n_threads=t,
                                                   ase_distance_test=True),
                "dict": lambda: nb.neighbor_list_pairs(pbc, cell, pos, numbers, zi, zj, cv, q,
                                                       n_threads=t),
                "radii": lambda: nb.neighbor_list_radii(pbc, cell, pos, radii, q, n_threads=t),
                }[form]
    if peer == "brellix-nx":
        from brellix import _pairgrid as pg

        return {"scalar": lambda: pg.primitive_neighbor_list_nx(pbc, cell, pos, cutoff),
                "dict": lambda: pg.primitive_neighbor_list_dict_nx(pbc, cell, pos, numbers,
                                                                    zi, zj, cv),
                "radii": lambda: pg.primitive_neighbor_list_radii_nx(pbc, cell, pos, radii),
                }.get(form)
    if peer == "ase":
        from ase.neighborlist import primitive_neighbor_list as pnl

        return {"scalar": lambda: pnl("ijdDS", pbc, cell, pos, cutoff),
                "dict": lambda: pnl("ijdDS", pbc, cell, pos, table, numbers=numbers),
                "radii": lambda: pnl("ijdDS", pbc, cell, pos, radii)}.get(form)
    if peer == "matscipy":
        from ase import Atoms
        from matscipy.neighbours import neighbour_list

        atoms = Atoms(numbers=numbers, positions=pos, cell=cell, pbc=True)
        return {"scalar": lambda: neighbour_list("ijdDS", atoms, cutoff),
                "sparse": lambda: neighbour_list("ij", atoms, cutoff),
                "dict": lambda: neighbour_list("ijdDS", atoms, table),
                "radii": lambda: neighbour_list("ijdDS", atoms, radii)}[form]
    import vesin

    nl = vesin.NeighborList(cutoff=cutoff, full_list=True, sorted=peer == "vesin-sorted",
                            n_threads=CORES if peer == "vesin-all" else 1)
    vq = "ij" if form == "sparse" else "ijSdD"
    return {"scalar": lambda: nl.compute(points=pos, box=cell, periodic=True, quantities=vq,
                                         copy=False),
            "sparse": lambda: nl.compute(points=pos, box=cell, periodic=True, quantities=vq,
                                         copy=False)}.get(form)


def open_case(peer, n, box):
    import numpy as np
    from ase import Atoms

    side, pos = random_atoms(n, 0.05)
    cell = np.eye(3) * side if box else np.zeros((3, 3))
    if peer == "brellix":
        from brellix.neighborlist import neighbor_list

        atoms = Atoms(positions=pos, cell=cell, pbc=False)
        return lambda: neighbor_list("ij", atoms, 3.0, n_threads=1)
    import vesin

    nl = vesin.NeighborList(cutoff=3.0, full_list=True, n_threads=1)
    return lambda: nl.compute(points=pos, box=cell, periodic=False, quantities="ij", copy=False)


def tiny_case(side):
    import numpy as np
    from ase import Atoms

    from brellix.neighborlist import neighbor_list

    atoms = Atoms("Cu", positions=[[0.0, 0.0, 0.0]], cell=np.eye(3) * side, pbc=True)
    return lambda: neighbor_list("ijdDS", atoms, 3 * side, n_threads=1)


def half_case(variant, threads):
    from ase import Atoms

    from brellix.neighborlist import neighbor_list

    cell, pos = fcc_copper(20)
    atoms = Atoms("Cu%d" % len(pos), positions=pos, cell=cell, pbc=True)
    return lambda: neighbor_list("ijdDS", atoms, 5.0, n_threads=threads,
                                 bothways=variant == "full")


def multi_case(variant):
    from ase import Atoms

    from brellix.neighborlist import neighbor_list, neighbor_lists

    cell, pos = fcc_copper(20)
    atoms = Atoms("Cu%d" % len(pos), positions=pos, cell=cell, pbc=True)
    if variant == "one call":
        return lambda: neighbor_lists("ijdDS", atoms, [3.0, 6.0], n_threads=1)
    return lambda: [neighbor_list("ijdDS", atoms, c, n_threads=1) for c in (3.0, 6.0)]


def lists_out(result):
    return sum(len(r[0]) for r in result), sum(a.nbytes for r in result for a in r)


def skin_case(peer, repeat):
    from ase import Atoms
    from ase.neighborlist import natural_cutoffs

    cell, pos = fcc_copper(repeat, rattle=0.1)
    atoms = Atoms("Cu%d" % len(pos), positions=pos, cell=cell, pbc=True)
    cutoffs = natural_cutoffs(atoms)
    if peer.startswith("ase"):
        from ase.neighborlist import NeighborList, NewPrimitiveNeighborList, PrimitiveNeighborList

        primitive = NewPrimitiveNeighborList if peer == "ase-new" else PrimitiveNeighborList
        make = lambda: NeighborList(cutoffs, primitive=primitive)
    else:
        from brellix.neighborlist import NeighborList

        make = lambda: NeighborList(cutoffs, exact=peer == "brellix-exact", n_threads=1)

    def build():
        nl = make()
        nl.update(atoms)
        return nl

    def count(nl):
        pairs = sum(len(nl.get_neighbors(a)[0]) for a in range(len(atoms)))
        return pairs, 8 * 4 * pairs  # i, j and S of each pair, about

    return build, count


def md_case(peer, steps):
    import numpy as np
    from ase import units
    from ase.calculators.emt import EMT
    from ase.md.verlet import VelocityVerlet

    if peer == "brellix":
        import brellix

        brellix.patch_ase()
    cell, pos = fcc_copper(8)
    from ase import Atoms

    start = Atoms("Cu%d" % len(pos), positions=pos, cell=cell, pbc=True)
    start.set_momenta(np.random.default_rng(1).normal(0, 0.3, (len(start), 3)))

    def run():
        atoms = start.copy()
        atoms.calc = EMT()
        VelocityVerlet(atoms, timestep=2 * units.fs).run(steps)
        return atoms.get_potential_energy()

    # The final energy stands in the place of the pair count: both runs must end alike.
    return run, lambda energy: (float(energy), 0)


def digest_of(group, args, result):
    """The digest of the pairs a case found, where its peers are compared."""
    if group in ("peers", "open"):
        return pair_digest(*peer_pairs(args[0], result))
    if group == "multi":
        return [pair_digest(r[0], r[1], r[4]) for r in result]
    if group == "skin":
        import numpy as np

        nl = result
        atoms = range(len(nl.nl.cutoffs))
        parts = [nl.get_neighbors(a) for a in atoms]
        i = np.concatenate([np.full(len(j), a) for a, (j, _) in zip(atoms, parts)] or [[]])
        j = np.concatenate([j for j, _ in parts] or [[]])
        S = np.concatenate([S for _, S in parts] or [np.zeros((0, 3))])
        return pair_digest(i, j, S)
    return None


def run_case(case):
    """Runs in a child process; prints JSON: seconds (median), pairs, peak and
    output MB, or null where the peer does not offer the case."""
    import resource

    group, args, runs = case["group"], case["args"], case["runs"]
    counter = five
    if group == "peers":
        fn = peers_case(*args)
    elif group == "open":
        fn = open_case(*args)
    elif group == "tiny":
        fn = tiny_case(*args)
    elif group == "half":
        fn = half_case(*args)
    elif group == "multi":
        fn, counter = multi_case(*args), lists_out
    elif group == "skin":
        fn, counter = skin_case(*args)
    else:
        fn, counter = md_case(*args)
    if fn is None:
        print(json.dumps(None))
        return
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result = fn()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
    pairs, out_bytes = counter(result)
    digest = digest_of(group, args, result)
    del result
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    print(json.dumps({"seconds": statistics.median(times), "pairs": pairs, "digest": digest,
                      "peak_mb": peak / 1024, "output_mb": out_bytes / 2**20}))


# ---- the parent: cases in children, tables ---------------------------------

FAILURES = []


def child(group, args, runs, label):
    """The child's result, or None with the reason noted under the table."""
    case = json.dumps({"group": group, "args": args, "runs": runs})
    out = subprocess.run([sys.executable, __file__, "--case", case], capture_output=True,
                         text=True)
    if out.returncode != 0:
        lines = (out.stderr or out.stdout).strip().splitlines()
        FAILURES.append(f"{label}: failed: {lines[-1] if lines else f'exit {out.returncode}'}")
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def available(peer):
    module = peer.split("-")[0]
    try:
        __import__(module)
        return True
    except ImportError:
        FAILURES.append(f"{peer}: not installed (benchmarks/setup.sh)")
        return False


def checked(rows, reference, label):
    """Drops (and notes) every row whose pairs differ from reference's: the
    same set of (i, j, S) (of (i, j) where a call gives no S), not only as
    many."""
    ours = rows.get(reference)
    for peer, row in list(rows.items()):
        if not (row and ours and peer != reference):
            continue
        if row["pairs"] != ours["pairs"]:
            FAILURES.append(f"{label}, {peer}: {row['pairs']} pairs where {reference} has "
                            f"{ours['pairs']}")
            rows[peer] = None
        elif row.get("digest") != ours.get("digest"):
            FAILURES.append(f"{label}, {peer}: other pairs than {reference}'s")
            rows[peer] = None


def ratio(rows, top, bottom):
    if not rows.get(top) or not rows.get(bottom):
        return "-"
    return f"{rows[top]['seconds'] / rows[bottom]['seconds']:.1f}x"


def table(header, lines):
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for line in lines:
        print("| " + " | ".join(line) + " |", flush=True)
    for failure in FAILURES:
        print(f"  note: {failure}")
    FAILURES.clear()
    print()


def ms(row):
    return f"{row['seconds'] * 1e3:.2f}" if row else "-"


def mem_ratio(row):
    return f"{row['peak_mb'] / row['output_mb']:.1f}" if row and row["output_mb"] else "-"


def group_peers(quick, runs):
    peers = [p for p in PEERS if available(p)]
    print(f"## peers: one thread, and {CORES} threads in the columns that say so")
    sizes = SIZES[:2] if quick else SIZES
    cases = [("scalar", r, n, c) for r, n in sizes for c in CUTOFFS]
    cases += [(form, r, n, 5.0) for form in ("dict", "radii") for r, n in sizes[:3]]
    if not quick:
        cases.append(("sparse", 1_000_000, 1_000_000, 2.0))
    label = {"scalar": "fcc Cu", "dict": "Cu+O, 3 pair cutoffs", "radii": "Cu+O, radii",
             "sparse": "random, \"ij\" only"}
    times, ratios, memory = [], [], []
    for form, size, n, cutoff in cases:
        rows = {}
        where = f"{label[form]}, {n} atoms, cutoff {cutoff:g}"
        for peer in peers:
            if peer == "ase" and n > ASE_LIMIT:
                continue
            rows[peer] = child("peers", [peer, form, size, cutoff], runs, f"{where}, {peer}")
        checked(rows, "brellix", where)
        ours = rows.get("brellix")
        head = [label[form], f"{n:,}", f"{cutoff:g}", f"{ours['pairs']:,}" if ours else "-"]
        times.append(head + [ms(rows.get(p)) for p in peers])
        ratios.append(head[1:3] + [
            ratio(rows, "ase", "brellix"), ratio(rows, "matscipy", "brellix"),
            ratio(rows, "vesin", "brellix"), ratio(rows, "vesin-sorted", "brellix"),
            ratio(rows, "vesin-all", "brellix-all"), ratio(rows, "brellix", "brellix-all"),
            ratio(rows, "brellix-nx", "brellix"), mem_ratio(ours)])
        memory.append(head + [f"{rows[p]['peak_mb']:.0f} / {rows[p]['output_mb']:.0f}"
                              if rows.get(p) else "-" for p in peers])
    table(["system", "atoms", "cutoff", "pairs"] + [f"{p} ms" for p in peers], times)
    print("The README's table (each a time over brellix's on the same thread count):")
    table(["atoms", "cutoff", "vs ASE", "vs matscipy", "vs vesin, 1 thread", "vs vesin sorted",
           f"vs vesin, {CORES} threads", f"brellix {CORES} threads / 1", "_nx entry / brellix",
           "peak memory / output"],
          [r for r, (form, *_) in zip(ratios, cases) if form == "scalar"])
    table(["system", "atoms", "cutoff", "vs ASE", "vs matscipy", "vs vesin, 1 thread",
           "vs vesin sorted", f"vs vesin, {CORES} threads", f"brellix {CORES} threads / 1",
           "_nx entry / brellix", "peak memory / output"],
          [[label[form]] + r for r, (form, *_) in zip(ratios, cases) if form != "scalar"])
    print("Peak memory / output, MB:")
    table(["system", "atoms", "cutoff", "pairs"] + peers, memory)


def group_open(quick, runs):
    print('## open systems: random atoms at 0.05 per A^3, cutoff 3 A, "ij", pbc False, '
          "one thread")
    lines = []
    for n in [10_000] if quick else [10_000, 100_000, 1_000_000]:
        for box in (False, True):
            cell = "box around the atoms" if box else "none (zero cell)"
            where = f"open, {n} atoms, cell {cell}"
            rows = {p: child("open", [p, n, box], runs, f"{where}, {p}")
                    for p in ("brellix", "vesin") if p == "brellix" or available(p)}
            checked(rows, "brellix", where)
            ours, theirs = rows.get("brellix"), rows.get("vesin")
            lines.append([cell, f"{n:,}", f"{ours['pairs']:,}" if ours else "-", ms(ours),
                          ms(theirs), ratio(rows, "vesin", "brellix"),
                          f"{ours['peak_mb']:.0f}" if ours else "-",
                          f"{theirs['peak_mb']:.0f}" if theirs else "-", mem_ratio(ours)])
    table(["cell", "atoms", "pairs", "brellix ms", "vesin ms", "vs vesin", "brellix peak MB",
           "vesin peak MB", "brellix peak / output"], lines)


def group_tiny(quick, runs):
    print("## tiny cells: one Cu atom in a cubic cell of side s, cutoff 3 s, one thread")
    lines = []
    for side in (1.0, 0.05, 0.01, 0.001, 1e-5):
        row = child("tiny", [side], runs, f"tiny, side {side:g}")
        lines.append([f"{side:g}", f"{3 * side:g}", f"{row['pairs']:,}" if row else "-", ms(row)])
    table(["side (A)", "cutoff (A)", "pairs", "brellix ms"], lines)


def group_half(quick, runs):
    print("## half lists: bothways=False against the full list, fcc Cu 32,000 atoms, 5 A")
    lines = []
    for threads in (1, CORES):
        rows = {v: child("half", [v, threads], runs, f"half, {v}, {threads} threads")
                for v in ("full", "half")}
        full, half = rows.get("full"), rows.get("half")
        if full and half and full["pairs"] != 2 * half["pairs"]:
            FAILURES.append(f"{threads} threads: {half['pairs']} half pairs, not half of "
                            f"{full['pairs']}")
        lines.append([str(threads), f"{full['pairs']:,}" if full else "-",
                      f"{half['pairs']:,}" if half else "-", ms(full), ms(half),
                      ratio(rows, "full", "half"),
                      f"{full['peak_mb'] / half['peak_mb']:.1f}" if full and half else "-"])
    table(["threads", "full pairs", "half pairs", "full ms", "half ms", "full / half time",
           "full / half peak memory"], lines)


def group_multi(quick, runs):
    print("## several cutoffs: neighbor_lists at 3 and 6 A against two "
          "neighbor_list calls, fcc Cu 32,000 atoms, one thread")
    rows = {v: child("multi", [v], runs, f"multi, {v}") for v in ("one call", "two calls")}
    checked(rows, "two calls", "multi")
    one, two = rows.get("one call"), rows.get("two calls")
    table(["pairs (both lists)", "neighbor_lists ms", "two calls ms", "two calls / neighbor_lists",
           "peak memory, two calls / neighbor_lists"],
          [[f"{two['pairs']:,}" if two else "-", ms(one), ms(two),
            ratio(rows, "two calls", "one call"),
            f"{two['peak_mb'] / one['peak_mb']:.1f}" if one and two else "-"]])


def group_skin(quick, runs):
    print("## NeighborList builds (natural_cutoffs, skin 0.3, rattled fcc Cu), one thread")
    peers = ["ase", "ase-new", "brellix", "brellix-exact"]
    lines = []
    for repeat in [10] if quick else [10, 20]:
        n = 4 * repeat**3
        where = f"NeighborList, {n} atoms"
        rows = {p: child("skin", [p, repeat], runs, f"{where}, {p}") for p in peers}
        exact = rows.pop("brellix-exact")
        checked(rows, "brellix", where)  # ASE's contract: the same pairs
        rows["brellix-exact"] = exact
        lines.append([f"{n:,}", f"{rows['brellix']['pairs']:,}" if rows["brellix"] else "-",
                      f"{exact['pairs']:,}" if exact else "-"]
                     + [ms(rows[p]) for p in peers]
                     + [ratio(rows, "ase", "brellix"), ratio(rows, "ase-new", "brellix"),
                        ratio(rows, "ase", "brellix-exact")])
    table(["atoms", "pairs (ASE's contract)", "pairs (exact)", "ASE ms",
           "ASE NewPrimitive ms", "brellix ms", "brellix exact ms", "ASE / brellix",
           "ASE NewPrimitive / brellix", "ASE / brellix exact"], lines)


def group_md(quick, runs):
    steps = 5 if quick else 20
    print(f"## EMT molecular dynamics: {steps} VelocityVerlet steps of 2,048 Cu atoms")
    rows = {p: child("md", [p, steps], runs, f"md, {p}") for p in ("ase", "brellix")}
    ase, ours = rows["ase"], rows["brellix"]
    if ase and ours and abs(ase["pairs"] - ours["pairs"]) > 1e-9 * abs(ase["pairs"]):
        FAILURES.append(f"final energies differ: {ase['pairs']!r} and {ours['pairs']!r}")
    table(["final energy, ASE", "final energy, patched", "ASE s", "patch_ase() s",
           "ASE / patched"],
          [[f"{ase['pairs']:.9f}" if ase else "-", f"{ours['pairs']:.9f}" if ours else "-",
            f"{ase['seconds']:.2f}" if ase else "-", f"{ours['seconds']:.2f}" if ours else "-",
            ratio(rows, "ase", "brellix")]])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small sizes only, one timed run")
    parser.add_argument("--group", action="append", choices=GROUPS,
                        help="run this group (repeatable); all of them by default")
    parser.add_argument("--runs", type=int, help="timed runs after the warm-up (3; --quick 1)")
    args = parser.parse_args()
    runs = args.runs or (1 if args.quick else 3)
    import numpy

    print(f"{CORES} cores usable; numpy {numpy.__version__}; every case in its own process; "
          f"times are the median of {runs} timed run(s) after a warm-up run")
    print()
    for group in args.group or GROUPS:
        globals()[f"group_{group}"](args.quick, runs)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--case":
        run_case(json.loads(sys.argv[2]))
    else:
        main()
