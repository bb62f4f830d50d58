"""Batches of plain arrays and the torch front end, beside the loops users
write today.

  arrays  1,500 random crystals of 2 to 200 atoms (random triclinic cells at
          about copper's density, random compositions, periodic), 5 A, all
          five quantities, one thread: neighbor_list_batch over the arrays
          against a loop of vesin calls and a loop of brellix single calls
          (primitive_neighbor_list), every loop keeping its outputs.
  many    STRUCTURES (default 2,000) rattled fcc Cu of 108 atoms, the same
          three rows.
  torch   a batch of 200 structures of 108 atoms as float64 tensors:
          brellix.torch.neighbor_list (with ptr) and then d, D and a backward
          pass of a Lennard-Jones energy, against the loop users write today
          (each structure's tensors to NumPy, vesin, back to tensors, D and d
          in torch) and against a loop of vesin-torch calls (its d carries the
          gradients), with the same energy and backward pass.

Each row: a warm-up call, then the median of --runs timed calls, rows taking
turns round by round (fresh memory is slow to touch on this VM, so it falls
on all rows alike); pair counts are checked against brellix's. One thread
everywhere (vesin n_threads=1, torch.set_num_threads(1)). The machine is a
shared 2-core VM: the numbers are noisy, compare the ratios. Run (in the
environment `bash benchmarks/setup.sh --torch` makes):

    .venv-bench311/bin/python benchmarks/bench_arrays_torch.py [--group arrays|many|torch]
                                                               [--runs N] [--count N]
"""

import argparse
import os
import sys

import numpy as np

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, os.path.dirname(__file__))
from timing import measure  # noqa: E402


def random_crystals(count, seed=0):
    rng = np.random.default_rng(seed)
    positions, cells, numbers, sizes = [], [], [], []
    for _ in range(count):
        n = int(rng.integers(2, 201))
        side = (n / 0.085) ** (1 / 3)
        cell = side * (np.eye(3) + rng.uniform(-0.2, 0.2, (3, 3)))
        positions.append(rng.uniform(0, 1, (n, 3)) @ cell)
        cells.append(cell)
        numbers.append(rng.integers(1, 31, n))
        sizes.append(n)
    return pack(positions, cells, numbers, sizes)


def rattled_copper(count, seed=0):
    from ase.build import bulk

    base = bulk("Cu", "fcc", a=3.6, cubic=True).repeat(3)
    rng = np.random.default_rng(seed)
    positions = [base.positions + rng.normal(0, 0.05, base.positions.shape) for _ in range(count)]
    return pack(positions, [base.cell.array] * count, [base.numbers] * count, [len(base)] * count)


def pack(positions, cells, numbers, sizes):
    ptr = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    return dict(positions=np.concatenate(positions), cells=np.array(cells),
                pbc=np.ones((len(sizes), 3), dtype=bool), ptr=ptr,
                numbers=np.concatenate(numbers))


def median_in_turns(rows, runs):
    return measure(rows, runs)[0]


def array_rows(batch, cutoff):
    from vesin import NeighborList as VesinList

    from brellix.neighborlist import neighbor_list_batch, primitive_neighbor_list

    pos, cells, pbc, ptr = batch["positions"], batch["cells"], batch["pbc"], batch["ptr"]
    bounds = list(zip(ptr[:-1].tolist(), ptr[1:].tolist()))
    vesin = VesinList(cutoff=cutoff, full_list=True)

    def brellix_batch():
        return len(neighbor_list_batch("ijdDS", pos, cells, pbc, ptr, cutoff, n_threads=1)["i"])

    def brellix_loop():
        kept = [primitive_neighbor_list("ijdDS", pbc[k], cells[k], pos[a:b], cutoff, n_threads=1)
                for k, (a, b) in enumerate(bounds)]
        return sum(len(r[0]) for r in kept)

    def vesin_loop():
        kept = [vesin.compute(points=pos[a:b], box=cells[k], periodic=True, quantities="ijSdD",
                              copy=False) for k, (a, b) in enumerate(bounds)]
        return sum(len(r[0]) for r in kept)

    return {"brellix batch of arrays": brellix_batch, "brellix loop of single calls":
            brellix_loop, "vesin loop": vesin_loop}


def run_arrays(batch, cutoff, runs, title):
    rows = array_rows(batch, cutoff)
    counts = {name: fn() for name, fn in rows.items()}
    assert len(set(counts.values())) == 1, counts
    times = median_in_turns(rows, runs)
    ours = times["brellix batch of arrays"]
    structures = len(batch["ptr"]) - 1
    print(f"\n{title}: {structures} structures, {counts['vesin loop']:,} pairs, one thread")
    for name, t in times.items():
        print(f"  {name:32s} {t * 1e3:9.1f} ms  {t / structures * 1e6:7.1f} us a structure"
              f"  {t / ours:5.2f}x the batch's time")


def run_torch(runs, count=200):
    import torch
    from vesin import NeighborList as VesinList

    from brellix.torch import neighbor_list

    torch.set_num_threads(1)
    batch = rattled_copper(count, seed=1)
    cutoff = 5.0
    pos = torch.tensor(batch["positions"])
    cells = torch.tensor(batch["cells"])
    pbc = torch.tensor(batch["pbc"])
    ptr = torch.tensor(batch["ptr"])
    bounds = list(zip(batch["ptr"][:-1].tolist(), batch["ptr"][1:].tolist()))
    vesin = VesinList(cutoff=cutoff, full_list=True)

    def energy(d):
        s6 = (2.3 / d) ** 6
        return 0.5 * (4 * 0.4 * (s6 * s6 - s6)).sum()

    def with_brellix():
        p = pos.clone().requires_grad_(True)
        out = neighbor_list(p, cells, pbc, cutoff, ptr=ptr, quantities="ijSdD")
        e = energy(out["d"])
        e.backward()
        return len(out["d"]), float(e.detach()), p.grad

    def numpy_loop():
        p = pos.clone().requires_grad_(True)
        src, dst, shifts, owner = [], [], [], []
        for k, (a, b) in enumerate(bounds):
            i, j, S = vesin.compute(points=p[a:b].detach().numpy(), box=cells[k].numpy(),
                                    periodic=True, quantities="ijS", copy=False)
            src.append(torch.from_numpy(i.astype(np.int64) + a))
            dst.append(torch.from_numpy(j.astype(np.int64) + a))
            shifts.append(torch.from_numpy(S.astype(np.float64)))
            owner.append(torch.full((len(i),), k, dtype=torch.int64))
        src, dst, S, owner = (torch.cat(x) for x in (src, dst, shifts, owner))
        D = p[dst] - p[src] + torch.einsum("ek,ekl->el", S, cells[owner])
        d = torch.linalg.vector_norm(D, dim=1)
        e = energy(d)
        e.backward()
        return len(d), float(e.detach()), p.grad

    rows = {"brellix.torch, with ptr": with_brellix, "NumPy conversion loop (vesin)": numpy_loop}
    try:  # vesin-torch (benchmarks/setup.sh --torch)
        from vesin_torch import NeighborList as VesinTorchList
    except ImportError:
        print("vesin-torch is not installed: its row is left out")
    else:
        vesin_torch = VesinTorchList(cutoff=cutoff, full_list=True)

        def vesin_torch_loop():
            # its d and D carry gradients to the positions and the cell
            p = pos.clone().requires_grad_(True)
            ds = [vesin_torch.compute(p[a:b], cells[k], True, "d")[0]
                  for k, (a, b) in enumerate(bounds)]
            d = torch.cat(ds)
            e = energy(d)
            e.backward()
            return len(d), float(e.detach()), p.grad

        rows["vesin-torch loop"] = vesin_torch_loop
    # every row: the same pairs, energy and forces (to rounding: the sums
    # run in other orders)
    results = {name: fn() for name, fn in rows.items()}
    pairs, e0, g0 = results["brellix.torch, with ptr"]
    for name, (n, e, g) in results.items():
        assert n == pairs and abs(e - e0) <= 1e-9 * abs(e0), (name, n, e, pairs, e0)
        assert torch.allclose(g, g0, rtol=1e-9, atol=1e-12), name
    times = median_in_turns(rows, runs)
    ours = times["brellix.torch, with ptr"]
    print(f"\ntorch: {count} structures of 108 atoms, 5 A, {pairs:,} pairs, neighbor list + d, D "
          f"+ backward of an LJ energy, one thread")
    for name, t in times.items():
        print(f"  {name:32s} {t * 1e3:9.1f} ms  {t / ours:5.2f}x brellix.torch's time")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--group", action="append", choices=["arrays", "many", "torch"])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--count", type=int, default=2000, help="structures of the many group")
    args = parser.parse_args()
    groups = args.group or ["arrays", "many", "torch"]
    if "arrays" in groups:
        run_arrays(random_crystals(1500), 5.0, args.runs, "random crystals of 2-200 atoms, 5 A")
    if "many" in groups:
        run_arrays(rattled_copper(args.count), 5.0, args.runs, "fcc Cu of 108 atoms, 5 A")
    if "torch" in groups:
        run_torch(args.runs)


if __name__ == "__main__":
    main()
