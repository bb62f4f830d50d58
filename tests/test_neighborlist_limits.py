"""Searches that cannot finish, or whose result cannot be held, fail at once;
long ones stop on Ctrl-C; the Python layer raises where ASE raises and where
no finite list answers, instead of returning an empty or wrong one."""

import os

import numpy as np
import pytest
from ase.build import bulk
from ase.neighborlist import primitive_neighbor_list as ase_primitive

from bounded import interrupt_child, run_bounded
from brellix.neighborlist import neighbor_list, primitive_neighbor_list

SANITIZED = bool(os.environ.get("BRELLIX_SANITIZED"))

# Each case: a call through the compiled entries, the exception it must end
# with, and a fragment of its message. Run in a child with 60 CPU seconds
# and 6 GiB of address space: a search that runs would hit either bound.
RUNAWAY = [
    # the result alone (~3.5e11 pairs) cannot be held
    ("pg.primitive_neighbor_list_nx(P3, cu.cell[:], cu.positions, 1e4)", "MemoryError", ""),
    ("pg.primitive_neighbor_list_nx(P3, cu.cell[:], cu.positions, 1e3)", "MemoryError", ""),
    # 1.7e17 offset steps
    ("pg.primitive_neighbor_list_nx(P3, np.eye(3) * 3.6, np.zeros((1, 3)), 1e6)", "ValueError",
     "cutoff 1000000 is too large for the cell [[3.6000000000000001, 0, 0]"),
    # a 1e-8 periodic vector: 6e8 images of every atom within 3
    ("pg.primitive_neighbor_list_nx(P3, np.diag([3.6, 3.6, 1e-8]), np.zeros((1, 3)), 3.0)",
     "MemoryError", ""),
    ("pg.primitive_neighbor_list_radii_nx(P3, np.eye(3) * 3.6, pos, np.r_[1e6, np.ones(9)])",
     "ValueError", "cutoff 2000000 is too large"),
    ("pg.primitive_neighbor_list_dict_nx(P3, np.eye(3) * 3.6, pos, np.full(10, 29), [29], [29],"
     " [1e6])", "ValueError", "with pbc [True, True, True]"),
    # as a fuzzer found: pbc (F, T, T), fractional coordinates up to 1e99, radius 1e19
    ("pg.primitive_neighbor_list_radii_nx([False, True, True], np.eye(3) * 4, "
     "np.r_[np.zeros((10, 3)), [[1e99, -1e99, 1e99]]], np.full(11, 1e19), False, True)",
     "ValueError", "too large"),
]


@pytest.mark.skipif(SANITIZED, reason="address-space limits and ASan's shadow memory collide")
def test_runaway_searches_fail_at_once_and_allocate_nothing():
    calls = ", ".join(f"lambda: {call}" for call, _, _ in RUNAWAY)
    got = run_bounded(f"""
        import json, resource
        import numpy as np
        from ase.build import bulk
        from brellix import _pairgrid as pg
        P3 = [True] * 3
        cu = bulk("Cu")
        pos = np.random.default_rng(0).uniform(0, 3.6, size=(10, 3))
        out = []
        for call in [{calls}]:
            try:
                call()
                out.append(["returned", ""])
            except (MemoryError, ValueError) as e:
                out.append([type(e).__name__, str(e)])
        print(json.dumps([out, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss]))
    """)
    results, peak_kib = got
    for (call, exc, fragment), (name, message) in zip(RUNAWAY, results):
        assert name == exc and fragment in message, (call, name, message)
    assert peak_kib < 1_000_000  # nothing near the refused sizes (tens of GB) was allocated


@pytest.mark.parametrize("cell, cutoff, max_nbins", [
    (np.eye(3) * 5, 1e300, 1000000),       # extents saturate: an empty offset range
    (np.eye(3) * 5, -1e300, 1000000),      # cutoff^2 = inf... but bin size 3: a normal search
    (np.eye(3) * 5, float("nan"), 2**64 - 1),
    (np.eye(3) * 1e6, 3.0, 2**64 - 1),     # 3e15 bins allowed: only occupied ones stored
    (np.eye(3) * 1e6, 3.0, 0),
    (np.eye(3), 200.0, 1000000),           # three NaN atoms: no offset visited at all
])
@pytest.mark.skipif(SANITIZED, reason="address-space limits and ASan's shadow memory collide")
def test_extreme_inputs_take_little_work(cell, cutoff, max_nbins):
    pos_code = "np.full((3, 3), np.nan)" if cutoff == 200.0 else \
        "np.random.default_rng(0).uniform(0, 5, size=(50, 3))"
    got = run_bounded(f"""
        import json
        import numpy as np
        from brellix._pairgrid import primitive_neighbor_list_nx
        i, j, d, D, S = primitive_neighbor_list_nx([True] * 3, np.array({cell.tolist()}),
                                                   {pos_code}, float('{cutoff!r}'),
                                                   max_nbins={max_nbins})
        print(json.dumps(sorted([a, b, *s] for a, b, s in zip(i.tolist(), j.tolist(),
                                                             S.tolist()))))
    """, cpu_seconds=20)
    pos = np.full((3, 3), np.nan) if cutoff == 200.0 else \
        np.random.default_rng(0).uniform(0, 5, size=(50, 3))
    got = [tuple(p) for p in got]
    if cutoff == -1e300:
        # The square of the cutoff is infinite: every pair of the bins searched
        # passes, here one 3 A bin per axis of the 5 A cell and its neighbors
        # at shifts -1, 0 and 1 (the seed entry's own rule).
        shifts = [(x, y, z) for x in (-1, 0, 1) for y in (-1, 0, 1) for z in (-1, 0, 1)]
        want = sorted((a, b, *s) for a in range(50) for b in range(50) for s in shifts
                      if a != b or s != (0, 0, 0))
    elif cell[0, 0] == 1e6:  # a cell far larger than the atoms: the pairs closer than 3
        d = np.linalg.norm(pos[None, :, :] - pos[:, None, :], axis=2)
        want = sorted((a, b, 0, 0, 0) for a, b in zip(*np.nonzero((d < 3.0) & (d > 0))))
        assert len(want) > 50
    else:  # no finite cutoff or no finite atom: no pair
        want = []
    assert got == want


def test_long_searches_still_run():
    # 1.2e7 offset steps: long for a unit cell, but finite. One atom, so its
    # pairs are the lattice vectors shorter than the cutoff.
    cu = bulk("Cu")
    S = primitive_neighbor_list("S", [True] * 3, cu.cell, cu.positions, 60.0)
    grid = np.stack(np.meshgrid(*[np.arange(-40, 41)] * 3, indexing="ij"), -1).reshape(-1, 3)
    lengths = np.linalg.norm(grid @ cu.cell[:], axis=1)
    want = grid[(lengths < 60.0) & (lengths > 0)]
    assert sorted(map(tuple, S.tolist())) == sorted(map(tuple, want.tolist()))


def test_ctrl_c_stops_a_long_search():
    # 1,000 atoms x 5.4e7 offset steps each, with no pair to report: hours of work
    output, status = interrupt_child("""
        import signal
        import numpy as np
        from brellix._pairgrid import primitive_neighbor_list_nx
        pos = np.random.default_rng(0).uniform(0, 3.6, size=(1000, 3))
        try:
            print("searching", flush=True)
            primitive_neighbor_list_nx([True] * 3, np.diag([3.6, 3.6, 1e-6]), pos, 1e-9)
        except KeyboardInterrupt:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            print("interrupted", flush=True)
    """)
    assert (output, status) == ("searching\ninterrupted\n", 0)


NI = bulk("Ni", "fcc", a=3.52)
CU = bulk("Cu", cubic=True)
P3 = [True] * 3


@pytest.mark.parametrize("args, kwargs, exc, fragment", [
    # no finite list answers these
    ((P3, CU.cell, CU.positions, np.inf), {}, ValueError, "cutoff inf is too large"),
    ((P3, CU.cell, CU.positions, 1e20), {}, ValueError, "too large for the periodic cell"),
    ((P3, CU.cell, CU.positions, 5e19), {}, ValueError, "too large"),
    ((P3, CU.cell, CU.positions, 1e300), {}, ValueError, "too large"),
    ((P3, CU.cell, CU.positions, [np.inf] * 4), {}, ValueError, "cutoff inf"),
    # ASE raises these
    ((P3, np.diag([3.6, 3.6, np.nan]), CU.positions, 3.0), {}, np.linalg.LinAlgError, ""),
    ((P3, np.diag([3.6, np.inf, 3.6]), CU.positions, 3.0), {}, np.linalg.LinAlgError, ""),
    ((P3, CU.cell, np.zeros((3, 4)), 3.0), {}, ValueError, "shape (3, 4)"),
    ((P3, CU.cell, np.zeros(3), 3.0), {}, IndexError, "shape (3,)"),
    ((P3, CU.cell, CU.positions, [1.0, 1.0]), {}, IndexError, "needs 4 radii, got 2"),
    ((P3, CU.cell, CU.positions, np.array(1.0)), {}, IndexError, "one-dimensional"),
    ((P3, CU.cell, CU.positions, np.ones((4, 1))), {}, IndexError, "one-dimensional"),
    ((P3, CU.cell, CU.positions, {(29, 29): 3.0}), {"numbers": [29]}, ValueError, "numbers"),
    ((P3, CU.cell, CU.positions, {(29, 29): 3.0}), {}, TypeError, "numbers"),
    ((P3, np.eye(3)[:2], CU.get_scaled_positions(), 3.0), {"use_scaled_positions": True},
     ValueError, "shape (2, 3)"),
    ((P3, np.eye(3)[:2] * 3.6, CU.positions, 3.0), {}, ValueError, "shape (2, 3)"),
    # ASE loops for ever on this one
    ((P3, CU.cell, CU.positions, 3.0), {"max_nbins": -1}, ValueError, "max_nbins"),
])
def test_calls_without_a_finite_answer_raise(args, kwargs, exc, fragment):
    with pytest.raises(exc) as info:
        primitive_neighbor_list("ij", *args, **kwargs)
    assert fragment in str(info.value)
    assert not isinstance(info.value, KeyboardInterrupt)


@pytest.mark.parametrize("pbc, cell, positions, cutoff", [
    # a cutoff equal to a distance: ASE keeps sqrt(q) < cutoff (0 pairs here)
    (NI.pbc, NI.cell, NI.positions, float(np.linalg.norm(NI.cell[0]))),
    # face distances overflow double precision: ASE's own search answers
    (P3, np.diag([3.6, 3.6, 1e154]), CU.positions, 3.0),
    ([True, True, False], np.diag([3.6, 3.6, 1e154]), CU.positions, 3.0),
])
def test_edges_match_ase(pbc, cell, positions, cutoff):
    ours = primitive_neighbor_list("ijS", pbc, cell, positions, cutoff)
    theirs = ase_primitive("ijS", pbc, cell, positions, cutoff)
    assert sorted(map(tuple, np.c_[ours[0], ours[1], ours[2]].tolist())) == \
        sorted(map(tuple, np.c_[theirs[0], theirs[1], theirs[2]].tolist()))


def test_cutoff_equal_to_a_distance_through_neighbor_list():
    assert len(neighbor_list("i", NI, float(np.linalg.norm(NI.cell[0])))) == 0
    assert len(neighbor_list("i", NI, float(np.linalg.norm(NI.cell[0])) * (1 + 1e-15))) == 12


# A search may take at most 3/4 of the memory available (at most the
# address-space limit). With a limit of 24 GiB the child sees a machine of
# 24 GiB at most: cutoff 1e3 on bulk Cu needs at least 22 GB for "ij" (more
# than 3/4 of 25.8 GB, less than all of it), and every quantity is refused
# before anything is allocated.
BIG_CUTOFF_CALLS = [  # quantities, bytes of one pair
    ("ij", 16), ("ijS", 40), ("ijd", 24), ("D", 24), ("ijdDS", 72),
]


@pytest.mark.skipif(SANITIZED, reason="address-space limits and ASan's shadow memory collide")
def test_a_result_that_would_take_most_of_the_memory_is_refused_at_once():
    got = run_bounded(f"""
        import json, resource
        from ase.build import bulk
        from brellix.neighborlist import neighbor_list
        cu = bulk("Cu", "fcc", a=3.6, cubic=True)
        out = []
        for quantities, _ in {BIG_CUTOFF_CALLS!r}:
            try:
                neighbor_list(quantities, cu, 1e3)
                out.append("returned")
            except MemoryError as e:
                out.append(str(e))
        usage = resource.getrusage(resource.RUSAGE_SELF)
        print(json.dumps([out, usage.ru_maxrss, usage.ru_utime + usage.ru_stime]))
    """, cpu_seconds=30, address_space=24 << 30)
    messages, peak_kib, cpu = got
    # the pairs within 1e3 of 4 atoms in a cell of 46.656 A^3: about
    # 4 * 4 * (4/3) pi 1e9 / 46.656 = 1.44e9; the bound counts (1e3 - 10.8)^3
    pairs_bound = 16 * 4 / 3 * np.pi * (1e3 - 3 * 3.6) ** 3 / 3.6**3
    for (_, size), message in zip(BIG_CUTOFF_CALLS, messages):
        assert message.startswith("a neighbor list with cutoff 1000 needs at least "), message
        needed = float(message.split("needs at least ")[1].split(" bytes")[0])
        available = float(message.split("more than 3/4 of the ")[1].split(" bytes")[0])
        assert f"pairs of {size} bytes)" in message
        assert needed == pytest.approx(pairs_bound * size, rel=1e-2)
        assert 0.75 * available < needed and available <= 24 << 30
    assert peak_kib < 1_000_000  # nothing near the refused sizes (tens of GB) was allocated
    assert cpu < 20  # refused, not searched
