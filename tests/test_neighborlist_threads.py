"""Neighbor lists on several threads: the same pairs, order and bits as the
one-thread entries for every thread count, only the requested quantities,
the lock released while the workers search, and Ctrl-C honoured."""


import numpy as np
import pytest
from ase import Atoms
from ase.build import bulk
from ase.neighborlist import primitive_neighbor_list as ase_primitive

from bounded import interrupt_child, other_threads_ran_during
from brellix import _neighbors, _pairgrid
from brellix.arguments import thread_count
from brellix.neighborlist import neighbor_list, neighbor_list_batch
from conftest import assert_same_pairs, canonical, random_system, same_bits


def system(seed, n, ordered=False):
    rng = np.random.default_rng(seed)
    pbc, cell, _, _ = random_system(rng)
    cell = cell * (n / 24) ** (1 / 3)  # about 24 atoms in a cell of the usual size
    pos = rng.uniform(-0.1, 1.1, size=(n, 3)) @ cell
    if ordered:  # atoms numbered along space, as in a built crystal
        pos = pos[np.lexsort(np.floor(pos / 3.0).T)]
    radii = rng.uniform(0.3, 1.5, size=n)
    numbers = rng.choice([1, 6, 8], size=n).astype(np.int64)
    return pbc, cell, pos, radii, numbers


TABLE = ([1, 6, 6, 8], [1, 1, 8, 8], [1.1, 2.0, 2.5, 3.0])


@pytest.mark.parametrize("seed, n, ordered", [(0, 3000, False), (1, 5000, False), (2, 2500, False),
                                              (3, 300, False), (6, 6000, True)])
def test_every_thread_count_gives_the_one_thread_result(seed, n, ordered):
    # The threaded entries' own grid orders j within one i its own way: the
    # same pairs and bits as the one-thread entries (ASE's grid), and the
    # same order and bits for every thread count.
    pbc, cell, pos, radii, numbers = system(seed, n, ordered)
    cases = [
        (_pairgrid.primitive_neighbor_list_nx(pbc, cell, pos, 3.0),
         lambda t: _neighbors.neighbor_list(pbc, cell, pos, 3.0, n_threads=t)),
        (_pairgrid.primitive_neighbor_list_radii_nx(pbc, cell, pos, radii),
         lambda t: _neighbors.neighbor_list_radii(pbc, cell, pos, radii, n_threads=t)),
        (_pairgrid.primitive_neighbor_list_dict_nx(pbc, cell, pos, numbers, *TABLE),
         lambda t: _neighbors.neighbor_list_pairs(pbc, cell, pos, numbers, *TABLE, n_threads=t)),
    ]
    if n <= 300:  # the one-thread entries themselves against ASE
        table = {(a, b): c for a, b, c in zip(*TABLE)}
        for cutoff, (pairs, _) in zip((3.0, radii, table), cases):
            assert_same_pairs(pairs, ase_primitive("ijdDS", pbc, cell, pos, cutoff,
                                                   numbers=numbers), cell, pos)
    for pairs, call in cases:
        one = call(1)
        assert len(one[0]) and np.array_equal(one[0], pairs[0])  # ordered by i alike
        for a, b in zip(canonical(one), canonical(pairs)):
            assert same_bits(a, b)
        for threads in (2, 3, 8):
            got = call(threads)
            for a, b in zip(got, one):
                assert same_bits(a, b)


@pytest.mark.parametrize("quantities", ["ij", "ijdDS"])
def test_every_path_through_shuffled_atoms_gives_one_list(quantities):
    # 30,000 random atoms, five pairs each: one thread searches them in bin
    # order and puts each atom's pairs in place for "ij", in index order for
    # all five quantities; more threads search chunks of bins and put the
    # pairs in place for "ij", count, then fill, in bin order for all five.
    rng = np.random.default_rng(9)
    n = 30000
    side = (n / 0.05) ** (1 / 3)
    pos = rng.uniform(0, side, size=(n, 3))
    pbc, cell = [True, False, True], np.eye(3) * side
    one = _neighbors.neighbor_list(pbc, cell, pos, 3.0, quantities, n_threads=1)
    assert len(one[0]) > 4 * n
    for threads in (2, 3):
        got = _neighbors.neighbor_list(pbc, cell, pos, 3.0, quantities, n_threads=threads)
        assert all(same_bits(a, b) for a, b in zip(got, one))
    five = _neighbors.neighbor_list(pbc, cell, pos, 3.0, n_threads=1)
    assert all(np.array_equal(five["ijdDS".index(q)], a) for q, a in zip(quantities, one))
    for a, b in zip(canonical(five), canonical(_pairgrid.primitive_neighbor_list_nx(pbc, cell,
                                                                                   pos, 3.0))):
        assert same_bits(a, b)


def test_the_bins_depend_on_the_system_alone():
    pbc, cell, pos, _, _ = system(5, 2600)
    pos = pos * 4  # sparse: the cap on bins binds
    want = _neighbors.neighbor_list(pbc, cell * 4, pos, 3.0, n_threads=2, ase_distance_test=True)
    for max_nbins in (0, 1, 10**6, 10**15):
        got = neighbor_list_ase_style(pbc, cell * 4, pos, max_nbins)
        assert all(same_bits(a, b) for a, b in zip(got, want))


def neighbor_list_ase_style(pbc, cell, pos, max_nbins):
    from brellix.neighborlist import primitive_neighbor_list

    return primitive_neighbor_list("ijdDS", pbc, cell, pos, 3.0, max_nbins=max_nbins, n_threads=2)


def test_only_the_requested_quantities_in_their_order():
    pbc, cell, pos, _, _ = system(4, 3000)
    i, j, d, D, S = _neighbors.neighbor_list(pbc, cell, pos, 3.0, n_threads=1)
    got = _neighbors.neighbor_list(pbc, cell, pos, 3.0, "SdiiD", n_threads=2)
    for a, b in zip(got, (S, d, i, i, D)):
        assert same_bits(a, b)
    assert _neighbors.neighbor_list(pbc, cell, pos, 3.0, "", n_threads=2) == ()
    with pytest.raises(ValueError, match="Unsupported quantity"):
        _neighbors.neighbor_list(pbc, cell, pos, 3.0, "ijx")


def test_the_thread_count_comes_from_the_argument_then_the_environment(monkeypatch):
    monkeypatch.setenv("BRELLIX_NUM_THREADS", "3")
    assert thread_count(5) == 5 and thread_count() == 3
    monkeypatch.delenv("BRELLIX_NUM_THREADS")
    import os

    assert thread_count() == len(os.sched_getaffinity(0))
    for bad in (0, -1, 5000):
        with pytest.raises(ValueError, match="n_threads"):
            thread_count(bad)
    atoms = bulk("Cu", "fcc", a=3.6).repeat(13)  # 2,197 atoms: the threaded path
    want = neighbor_list("ijdDS", atoms, 4.0, n_threads=1)
    for got in (neighbor_list("ijdDS", atoms, 4.0, n_threads=2),
                neighbor_list("ijdDS", atoms, 4.0)):
        assert all(same_bits(a, b) for a, b in zip(got, want))


def _public_calls(tmp_path):
    """Every public function that takes n_threads, as a call of it."""
    from brellix import io as bio
    from brellix.neighborlist import NeighborList, neighbor_lists, primitive_neighbor_list

    atoms = bulk("Cu")
    path = tmp_path / "t.xyz"
    bio.write(path, atoms)
    return {
        "neighbor_list": lambda n: neighbor_list("ij", atoms, 3.0, n_threads=n),
        "primitive_neighbor_list": lambda n: primitive_neighbor_list(
            "ij", atoms.pbc, atoms.cell, atoms.positions, 3.0, n_threads=n),
        "neighbor_lists": lambda n: neighbor_lists("ij", atoms, [3.0], n_threads=n),
        "neighbor_list_batch": lambda n: neighbor_list_batch("ij", [atoms], 3.0, n_threads=n),
        "NeighborList": lambda n: NeighborList([1.0], n_threads=n),
        "NeighborList exact": lambda n: NeighborList([1.0], exact=True, n_threads=n),
        "io.read": lambda n: bio.read(path, n_threads=n),
        "io.iread": lambda n: list(bio.iread(path, n_threads=n)),
        "io.write": lambda n: bio.write(tmp_path / "out.xyz", atoms, n_threads=n),
    }


# value of n_threads, the error (None: accepted), text in its message
THREAD_ARGUMENTS = [(2, None, ""), (np.int64(1), None, ""),
                    ("2", TypeError, "n_threads must be an int, not str"),
                    (2.0, TypeError, "n_threads must be an int, not float"),
                    (True, TypeError, "n_threads must be an int, not bool"),
                    (np.True_, TypeError, "n_threads must be an int, not bool"),
                    (0, ValueError, "n_threads must be from 1 to 4096, got 0")]


@pytest.mark.parametrize("value, error, fragment", THREAD_ARGUMENTS, ids=repr)
def test_every_public_n_threads_takes_ints_only(tmp_path, value, error, fragment):
    for call in _public_calls(tmp_path).values():
        if error is None:
            call(value)
        else:
            with pytest.raises(error, match=fragment):
                call(value)


@pytest.mark.parametrize("text", ["0", "5000", "two"])
def test_an_error_in_the_environment_names_the_variable(tmp_path, monkeypatch, text):
    calls = _public_calls(tmp_path)
    monkeypatch.setenv("BRELLIX_NUM_THREADS", text)
    for name, call in calls.items():
        if name.startswith("NeighborList"):
            continue  # the count is taken at the first update
        with pytest.raises(ValueError, match="^BRELLIX_NUM_THREADS must be"):
            call(None)


def test_other_threads_run_while_the_workers_search():
    pbc, cell, pos, _, _ = system(5, 20000)
    _, released = other_threads_ran_during(
        lambda: _neighbors.neighbor_list(pbc, cell, pos, 4.0, "ij", n_threads=2))
    assert released


def test_ctrl_c_stops_the_workers():
    # 4,000 atoms x 5.4e7 offset steps each with no pair, with ASE's grid (a
    # bin cap given): hours on any core count
    output, status = interrupt_child("""
        import signal
        import numpy as np
        from brellix._neighbors import neighbor_list
        pos = np.random.default_rng(0).uniform(0, 3.6, size=(4000, 3))
        try:
            print("searching", flush=True)
            neighbor_list([True] * 3, np.diag([3.6, 3.6, 1e-6]), pos, 1e-9, n_threads=2,
                          max_nbins=10**6)
        except KeyboardInterrupt:
            signal.signal(signal.SIGINT, signal.SIG_IGN)
            print("interrupted", flush=True)
    """)
    assert (output, status) == ("searching\ninterrupted\n", 0)


def batch_of(seed, count):
    rng = np.random.default_rng(seed)
    images = []
    for _ in range(count):
        pbc, cell, frac, _ = random_system(rng, n_max=40)
        atoms = Atoms(numbers=rng.choice([1, 6, 8], size=len(frac)), scaled_positions=frac,
                      cell=cell, pbc=pbc)
        images.append(atoms)
    return images


@pytest.mark.parametrize("form", ["scalar", "pairs", "radii"])
def test_a_batch_gives_each_structures_own_list(form):
    images = batch_of(11, 60)
    radii = [np.random.default_rng(k).uniform(0.4, 1.4, len(a)) for k, a in enumerate(images)]
    cutoff = {"scalar": 2.5, "pairs": {("H", "C"): 1.2, (6, 8): 2.6, ("O", "O"): 3.0},
              "radii": radii}[form]

    def cutoff_of(k):
        return radii[k] if form == "radii" else cutoff

    want = [neighbor_list("ijdDS", a, cutoff_of(k), n_threads=1) for k, a in enumerate(images)]
    for threads in (1, 3):
        got = neighbor_list_batch("ijdDS", images, cutoff, n_threads=threads)
        for g, w in zip(got, want):
            assert all(same_bits(a, b) for a, b in zip(g, w))
    flat = neighbor_list_batch("dj", images, cutoff, n_threads=2, concatenate=True)
    assert sorted(flat) == ["d", "first_atom", "j", "structure"]
    assert same_bits(flat["d"], np.concatenate([w[2] for w in want]))
    owner = flat["structure"]
    assert np.array_equal(flat["j"] - flat["first_atom"][owner],
                          np.concatenate([w[1] for w in want]))


def test_the_batch_entry_keeps_all_five_quantities_by_default():
    images = batch_of(12, 3)
    systems = [(a.pbc.tolist(), a.cell.array, a.positions) for a in images]
    (i, j, d, D, S), counts = _neighbors.neighbor_list_batch(systems, 2.5)
    want = [_neighbors.neighbor_list(*s, 2.5, n_threads=1) for s in systems]
    assert counts.tolist() == [len(w[0]) for w in want]
    for got, parts in zip((i, j, d, D, S), zip(*want)):
        assert np.array_equal(got, np.concatenate(parts))


def test_a_batch_names_its_first_structure_that_fails():
    images = batch_of(13, 6)
    systems = [(a.pbc.tolist(), a.cell.array, a.positions) for a in images]
    for k in (3, 1):
        systems[k] = ([False] * 3, np.zeros((3, 3)), images[k].positions)
    for threads in (1, 2):
        with pytest.raises(ValueError, match=r"^systems\[1\]: Cell matrix is singular"):
            _neighbors.neighbor_list_batch(systems, 2.5, n_threads=threads)
