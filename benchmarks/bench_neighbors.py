"""Neighbor lists: brellix beside ASE, matscipy and vesin on the same inputs.

Periodic fcc Cu (a = 3.6 A, rattled), 256 to 256,000 atoms, cutoffs 5 and 8 A,
plus a two-element system with a dict of three pair cutoffs and per-atom radii.
Every case runs in its own process so that the peak memory (max RSS over the
process's baseline after setup) belongs to that library alone. Peers that are
not installed are skipped. Run:

    pip install ase matscipy vesin
    python benchmarks/bench_neighbors.py [--quick]
"""

import json
import os
import subprocess
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # no spinning BLAS thread beside us

SIZES = [(4, 256), (10, 4000), (20, 32000), (40, 256000)]
CUTOFFS = [5.0, 8.0]
PEERS = ["brellix", "ase", "matscipy", "vesin", "vesin-sorted", "brellix-all", "vesin-all"]
# "-all": every core the process may use (brellix n_threads, vesin n_threads);
# "vesin-sorted": vesin with sorted=True, ordered as brellix's lists are.
ASE_LIMIT = 32000  # ASE takes minutes beyond this; its rows stop here


def fcc_copper(repeat, a=3.6, rattle=0.05, seed=0):
    import numpy as np

    base = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]]) * a
    grid = np.stack(np.meshgrid(*[np.arange(repeat)] * 3, indexing="ij"), -1).reshape(-1, 3) * a
    positions = (grid[:, None, :] + base[None, :, :]).reshape(-1, 3)
    positions += np.random.default_rng(seed).normal(0, rattle, positions.shape)
    return np.eye(3) * a * repeat, positions


def run_case(peer, repeat, cutoff, form):
    """Runs in a child process; prints JSON with seconds, pairs and peak MB."""
    import resource

    import numpy as np

    if form == "sparse":  # random atoms at the density of liquid argon's atoms / 2
        n = repeat
        side = (n / 0.01) ** (1 / 3)
        cell = np.eye(3) * side
        pos = np.random.default_rng(0).uniform(0, side, size=(n, 3))
    else:
        cell, pos = fcc_copper(repeat)
    n = len(pos)
    numbers = np.where(np.arange(n) % 4 == 0, 8, 29).astype(np.int64)  # Cu with O
    pbc = [True, True, True]
    table = {(29, 29): cutoff, (29, 8): 0.8 * cutoff, (8, 8): 0.6 * cutoff}
    radii = np.where(numbers == 8, 0.3 * cutoff, 0.5 * cutoff)

    threads = len(os.sched_getaffinity(0))
    if peer == "brellix-all":
        from brellix import _neighbors as nb
        zi, zj, cv = zip(*[(a, b, c) for (a, b), c in table.items()])
        q = "ij" if form == "sparse" else "ijdDS"
        fns = {"scalar": lambda: nb.neighbor_list(pbc, cell, pos, cutoff, n_threads=threads),
               "sparse": lambda: nb.neighbor_list(pbc, cell, pos, cutoff, q, n_threads=threads),
               "dict": lambda: nb.neighbor_list_pairs(pbc, cell, pos, numbers, zi, zj, cv,
                                                      n_threads=threads),
               "radii": lambda: nb.neighbor_list_radii(pbc, cell, pos, radii, n_threads=threads)}
    elif peer == "brellix":
        from brellix import _neighbors as nb, _pairgrid as pg
        zi, zj, cv = zip(*[(a, b, c) for (a, b), c in table.items()])
        fns = {"scalar": lambda: pg.primitive_neighbor_list_nx(pbc, cell, pos, cutoff),
               "sparse": lambda: nb.neighbor_list(pbc, cell, pos, cutoff, "ij", n_threads=1),
               "dict": lambda: pg.primitive_neighbor_list_dict_nx(pbc, cell, pos, numbers,
                                                                   zi, zj, cv),
               "radii": lambda: pg.primitive_neighbor_list_radii_nx(pbc, cell, pos, radii)}
    elif peer == "ase":
        from ase.neighborlist import primitive_neighbor_list as pnl
        fns = {"scalar": lambda: pnl("ijdDS", pbc, cell, pos, cutoff),
               "dict": lambda: pnl("ijdDS", pbc, cell, pos, table, numbers=numbers),
               "radii": lambda: pnl("ijdDS", pbc, cell, pos, radii)}
    elif peer == "matscipy":
        from ase import Atoms
        from matscipy.neighbours import neighbour_list
        atoms = Atoms(numbers=numbers, positions=pos, cell=cell, pbc=True)
        fns = {"scalar": lambda: neighbour_list("ijdDS", atoms, cutoff),
               "sparse": lambda: neighbour_list("ij", atoms, cutoff),
               "dict": lambda: neighbour_list("ijdDS", atoms, table),
               "radii": lambda: neighbour_list("ijdDS", atoms, radii)}
    else:
        import vesin
        nl = vesin.NeighborList(cutoff=cutoff, full_list=True, sorted=peer == "vesin-sorted",
                                n_threads=threads if peer == "vesin-all" else 1)
        fns = {"scalar": lambda: nl.compute(points=pos, box=cell, periodic=True,
                                            quantities="ijSdD"),
               "sparse": lambda: nl.compute(points=pos, box=cell, periodic=True, quantities="ij")}
    if form not in fns:
        print(json.dumps(None))
        return
    fn = fns[form]
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    result = fn()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
    pairs = len(result[0])
    del result
    repeats = max(1, min(20, int(0.5 / max(1e-4, _time_once(fn)))))
    best = min(_time_once(fn) for _ in range(repeats))
    print(json.dumps({"seconds": best, "pairs": pairs, "peak_mb": peak / 1024}))


def _time_once(fn):
    import time

    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def child(peer, repeat, cutoff, form):
    out = subprocess.run([sys.executable, __file__, "--case", peer, str(repeat), str(cutoff), form],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def available(peer):
    module = peer.split("-")[0]
    try:
        __import__(module)
        return True
    except ImportError:
        return False


# Each ratio is a peer's time over brellix's on the same core count; the
# brellix-all column is the speed-up of all cores over one.
RATIO_NAMES = {"brellix-all": "brellix/brellix-all", "vesin-all": "vesin-all/brellix-all"}


def ratio(rows, peer):
    over = {"brellix-all": ("brellix", "brellix-all"), "vesin-all": ("vesin-all", "brellix-all")}
    top, bottom = over.get(peer, (peer, "brellix"))
    if not rows.get(top) or not rows.get(bottom):
        return "-"
    return f"{rows[top]['seconds'] / rows[bottom]['seconds']:.1f}x"


def main():
    quick = "--quick" in sys.argv
    peers = [p for p in PEERS if available(p)]
    sizes = SIZES[:2] if quick else SIZES
    print(f"peers: {', '.join(peers)}; times are the best of several runs; one thread "
          f"except the -all columns ({len(os.sched_getaffinity(0))} threads)")
    print()
    header = "| system | atoms | cutoff | pairs | " + " | ".join(f"{p} ms" for p in peers) + \
             " | " + " | ".join(RATIO_NAMES.get(p, f"{p}/brellix") for p in peers[1:]) + " | " + \
             " | ".join(f"{p} MB" for p in peers) + " |"
    print(header)
    print("|" + "---|" * (header.count("|") - 1))
    cases = [("scalar", r, n, c) for r, n in sizes for c in CUTOFFS]
    cases += [(form, r, n, 5.0) for form in ("dict", "radii") for r, n in sizes[:3]]
    if not quick:
        cases.append(("sparse", 1_000_000, 1_000_000, 2.0))
    for form, repeat, n, cutoff in cases:
        rows = {}
        for peer in peers:
            if peer == "ase" and n > ASE_LIMIT:
                continue
            rows[peer] = child(peer, repeat, cutoff, form)
        ours = rows.get("brellix")
        if not ours:
            continue
        times = [f"{rows[p]['seconds'] * 1e3:.2f}" if rows.get(p) else "-" for p in peers]
        ratios = [ratio(rows, p) for p in peers[1:]]
        mem = [f"{rows[p]['peak_mb']:.0f}" if rows.get(p) else "-" for p in peers]
        label = {"scalar": "fcc Cu", "dict": "Cu+O, 3 pair cutoffs", "radii": "Cu+O, radii",
                 "sparse": "random, \"ij\" only"}[form]
        print(f"| {label} | {n} | {cutoff:g} | {ours['pairs']} | " + " | ".join(times) + " | " +
              " | ".join(ratios) + " | " + " | ".join(mem) + " |", flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--case":
        run_case(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5])
    else:
        main()
