"""Neighbor-list rules on small hand-made systems: worked examples, strict
cutoffs, non-finite inputs, bin caps, odd shapes, and the two filters."""

import math

import numpy as np
import pytest

from brellix import _pairgrid
from brellix._pairgrid import (
    primitive_neighbor_list_dict_nx,
    primitive_neighbor_list_nx,
    primitive_neighbor_list_radii_nx,
)
from conftest import assert_symmetric

P3 = [True, True, True]
F3 = [False, False, False]
CUBE = np.eye(3)
CENTER = np.array([[0.5, 0.5, 0.5]])
TWO = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]])


def count(*args, **kw):
    return len(primitive_neighbor_list_nx(*args, **kw)[0])


def test_one_atom_cube_worked_example():
    i, j, d, D, S = primitive_neighbor_list_nx(P3, CUBE, CENTER, 1.5)
    assert len(i) == 18 and set(i) == {0} and set(j) == {0}
    assert S[0].tolist() == [0, -1, -1] and D[0].tolist() == [0, -1, -1]
    assert d[0] == math.sqrt(2) and S[-1].tolist() == [0, 1, 1]
    i, j, d, D, S = primitive_neighbor_list_nx(P3, CUBE, CENTER, 1.5, True)
    assert len(i) == 19
    assert S[9].tolist() == [0, 0, 0] and D[9].tolist() == [0, 0, 0] and d[9] == 0


def test_two_atoms_strict_cutoff():
    i, j, d, D, S = primitive_neighbor_list_nx(F3, 10 * CUBE, TWO, 1.5)
    assert i.tolist() == [0, 1] and j.tolist() == [1, 0]
    assert D.tolist() == [[1, 0, 0], [-1, 0, 0]] and d.tolist() == [1, 1] and not S.any()
    assert count(F3, 10 * CUBE, TWO, 1.0) == 0


@pytest.mark.parametrize("cutoff, self_interaction, expected", [
    (0.0, True, 0),               # 0 < 0 is false, even for self pairs
    (math.nan, True, 0),          # a NaN never passes
    (-1.5, False, 2),             # bin size 3.0, the test uses cutoff**2
    (math.inf, False, 2),         # no periodic axis: every ordered pair
    (math.inf, True, 4),
])
def test_special_cutoffs_open_cell(cutoff, self_interaction, expected):
    assert count(F3, 10 * CUBE, TWO, cutoff, self_interaction) == expected


def test_infinite_cutoff_with_periodic_axis_finds_nothing():
    # bin counts 1, extent 2^64 - 1 on the periodic axis: an empty offset range
    assert count([True, False, False], 10 * CUBE, TWO, math.inf) == 0


def test_coincident_atoms_and_nan_atom():
    pos = np.array([[1.0, 1.0, 1.0], [1.0, 1.0, 1.0], [math.nan, 0.0, 0.0]])
    i, j, d, *_ = primitive_neighbor_list_nx(F3, 10 * CUBE, pos, 0.5, True)
    assert list(zip(i.tolist(), j.tolist())) == [(0, 0), (0, 1), (1, 0), (1, 1)]
    assert not d.any()


def test_fraction_one_wraps_to_bin_zero_with_shift():
    pos = np.array([[1.0, 0.5, 0.5], [0.1, 0.5, 0.5]])
    i, j, d, D, S = primitive_neighbor_list_nx(P3, 10 * CUBE, pos, 2.0, use_scaled_positions=True)
    pairs = {(a, b, tuple(s)) for a, b, s in zip(i.tolist(), j.tolist(), S.tolist())}
    assert pairs == {(0, 1, (1, 0, 0)), (1, 0, (-1, 0, 0))}
    np.testing.assert_allclose(d, [1.0, 1.0])


def test_atoms_outside_open_axis_never_get_shifts():
    pos = np.array([[-5.0, 1.0, 1.0], [-4.0, 1.0, 1.0], [14.0, 1.0, 1.0]])
    i, j, d, D, S = primitive_neighbor_list_nx(F3, 10 * CUBE, pos, 2.0)
    assert list(zip(i.tolist(), j.tolist())) == [(0, 1), (1, 0)] and not S.any()


def test_zero_atoms_whatever_the_cell():
    for cell in (np.zeros((3, 3)), np.zeros((1, 1)), np.zeros((0, 0))):
        i, j, d, D, S = primitive_neighbor_list_nx(P3, cell, np.zeros((0, 7)), 1.0)
        assert [a.shape for a in (i, j, d, D, S)] == [(0,), (0,), (0,), (0, 3), (0, 3)]
        assert [a.dtype for a in (i, j, d, D, S)] == [np.int64, np.int64, np.float64,
                                                      np.float64, np.int64]
        assert all(a.strides in ((0,), (0, 0)) for a in (i, j, d, D, S))


def test_extra_rows_and_columns_are_ignored():
    rng = np.random.default_rng(3)
    cell = np.diag([5.0, 6.0, 7.0])
    pos = rng.uniform(0, 5, size=(12, 3))
    big_cell = np.hstack([np.vstack([cell, np.full((2, 3), 9.0)]), np.full((5, 2), 9.0)])
    big_pos = np.hstack([pos, np.full((12, 4), 9.0)])
    for a, b in zip(primitive_neighbor_list_nx(P3, cell, pos, 3.0),
                    primitive_neighbor_list_nx(P3, big_cell, big_pos, 3.0)):
        assert np.array_equal(a, b)


@pytest.mark.parametrize("det_cell, message", [
    (np.zeros((3, 3)), "Cell matrix is singular (det = 0.000e0). Cannot compute scaled positions."),
    (np.diag([2.5e-16, 1.0, 1.0]),
     "Cell matrix is singular (det = 2.500e-16). Cannot compute scaled positions."),
    (np.diag([-1.0e-20, 1.0, 1.0]),
     "Cell matrix is singular (det = -1.000e-20). Cannot compute scaled positions."),
    (np.array([[-0.0, -0.0, -0.0], [0, 1, 0], [0, 0, 1]]),
     "Cell matrix is singular (det = -0.000e0). Cannot compute scaled positions."),
])
def test_singular_cell_message(det_cell, message):
    with pytest.raises(ValueError) as err:
        primitive_neighbor_list_nx(P3, det_cell, TWO, 1.0)
    assert str(err.value) == message
    # with too few position columns the singular cell still wins
    with pytest.raises(ValueError):
        primitive_neighbor_list_nx(P3, det_cell, np.zeros((2, 2)), 1.0)


def test_determinant_exactly_1e_minus_15_passes():
    assert count(F3, np.diag([1e-15, 1.0, 1.0]), TWO, 1.5) == 2


def test_singular_cell_with_fractional_positions():
    # third lattice vector zero: h0 = h1 = NaN, h2 = 0; periodic axis 2 finds nothing
    cell = np.array([[1.0, 0, 0], [0, 1.0, 0], [0, 0, 0]])
    pos = np.array([[0.1, 0.1, 0.0], [0.2, 0.1, 0.0]])
    assert count(P3, cell, pos, 1.0, use_scaled_positions=True) == 0
    assert count([True, True, False], cell, pos, 1.0, use_scaled_positions=True) > 0


@pytest.mark.parametrize("cell, positions", [
    (np.zeros((2, 3)), TWO), (np.zeros((3, 2)), TWO), (CUBE, np.zeros((2, 2)))])
def test_ill_shaped_inputs_raise_internal_error(cell, positions):
    for scaled in (False, True):
        with pytest.raises(_pairgrid.InternalError):
            primitive_neighbor_list_nx(P3, cell, positions, 1.0, use_scaled_positions=scaled)
    assert issubclass(_pairgrid.InternalError, BaseException)
    assert not issubclass(_pairgrid.InternalError, Exception)


def test_max_nbins_zero_behaves_as_one_and_caps_hold():
    rng = np.random.default_rng(9)
    cell = np.diag([20.0, 21.0, 22.0])
    pos = rng.uniform(0, 20, size=(60, 3))
    one = primitive_neighbor_list_nx(P3, cell, pos, 3.5, max_nbins=1)
    zero = primitive_neighbor_list_nx(P3, cell, pos, 3.5, max_nbins=0)
    for a, b in zip(one, zero):
        assert np.array_equal(a, b)
    default = primitive_neighbor_list_nx(P3, cell, pos, 3.5)
    assert sorted(zip(one[0], one[1], map(tuple, one[4]))) == \
        sorted(zip(default[0], default[1], map(tuple, default[4])))


def test_huge_grids_do_not_wrap():
    # Face distances of 1e50: the bin counts saturate, and the cap halves them
    # until their exact product fits; the result is that of a normal search,
    # also when the cap allows 2^64 - 1 bins (only occupied bins are stored).
    cell = np.diag([1e50, 1e50, 1e50])
    pos = np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0]])
    for max_nbins in (1000000, 2**64 - 1):
        i, j, *_ = primitive_neighbor_list_nx(F3, cell, pos, 1.5, max_nbins=max_nbins)
        assert i.tolist() == [0, 1]
    # One bin count above 2^62 cannot be represented: refused, not wrapped.
    with pytest.raises(MemoryError):
        primitive_neighbor_list_nx(F3, np.diag([1e30, 4.0, 4.0]), pos, 1.5, max_nbins=2**64 - 1)


def test_shift_without_a_mirror_is_not_reported():
    # Atom 0 at fractional -2^63 has cell shift -2^63 and meets atom 1 at
    # distance 0 with S = (-2^63, 0, 0); the mirror pair would need S = 2^63,
    # which no int64 holds, so neither is reported and the list stays symmetric.
    pos = np.array([[-2.0**63, 0.5, 0.5], [0.0, 0.5, 0.5]])
    got = primitive_neighbor_list_nx(P3, CUBE, pos, 0.5, use_scaled_positions=True, max_nbins=1)
    assert_symmetric(*got)
    assert not (got[4] == -2**63).any()


def test_sparse_grid_gives_the_same_pairs():
    rng = np.random.default_rng(11)
    cell = np.diag([3000.0, 3100.0, 3200.0])
    pos = np.vstack([rng.uniform(0, 8, size=(40, 3)), rng.uniform(2990, 3000, size=(40, 3))])
    dense = primitive_neighbor_list_nx(P3, cell, pos, 3.5)            # 1e6 bins
    sparse = primitive_neighbor_list_nx(P3, cell, pos, 3.5, max_nbins=2**40)  # ~1e9 bins
    key = lambda r: sorted(zip(r[0].tolist(), r[1].tolist(), map(tuple, r[4].tolist())))
    assert key(dense) == key(sparse) and len(dense[0]) > 0
    assert np.all(np.diff(sparse[0]) >= 0)
    assert_symmetric(*sparse)


def test_strided_inputs_equal_contiguous_copies(rng):
    cell = np.diag([7.0, 8.0, 9.0]) + 0.3
    pos = rng.uniform(0, 8, size=(30, 3))
    want = primitive_neighbor_list_nx(P3, cell, pos, 3.0)
    big = np.zeros((60, 5))
    big[::2, 1:4] = pos
    views = [big[::2, 1:4], np.asfortranarray(pos), pos[::-1][::-1]]
    reversed_pos = np.ascontiguousarray(pos[::-1])[::-1]   # negative row stride
    views.append(reversed_pos)
    for cell_view in (cell, np.asfortranarray(cell), np.ascontiguousarray(cell[:, ::-1])[:, ::-1]):
        for v in views:
            before = v.copy()
            got = primitive_neighbor_list_nx(P3, cell_view, v, 3.0)
            assert np.array_equal(v, before)
            for a, b in zip(got, want):
                assert np.array_equal(a, b)
    readonly = pos.copy()
    readonly.flags.writeable = False
    assert np.array_equal(primitive_neighbor_list_nx(P3, cell, readonly, 3.0)[2], want[2])


def test_result_arrays_own_nothing_and_outlive_views():
    i, j, d, D, S = primitive_neighbor_list_nx(P3, CUBE, CENTER, 1.5)
    for a in (i, j, d, D, S):
        assert a.flags.writeable and a.flags.c_contiguous and not a.flags.owndata
        assert type(a.base).__name__ == "PyCapsule"
    assert D.strides == (24, 8) and S.strides == (24, 8) and i.strides == (8,)
    view = D[3:5]
    del i, j, d, D, S
    assert view.tolist() == [[1.0, 0.0, -1.0], [0.0, 1.0, -1.0]]  # still readable


# --- the two filters --------------------------------------------------------

@pytest.mark.parametrize("pbc, cell, pos, radii, self_interaction, pairs", [
    # kept below the sum of the radii; exactly the sum is absent
    (F3, 10 * CUBE, [[0, 0, 0], [2.9, 0, 0]], [1.0, 2.0], False, [(0, 1), (1, 0)]),
    (F3, 10 * CUBE, [[0, 0, 0], [3.0, 0, 0]], [1.0, 2.0], False, []),
    # a NaN radius removes its atom; radii beyond the atoms only widen the search
    (F3, 10 * CUBE, TWO, [math.nan, 1.0], False, []),
    (F3, 10 * CUBE, TWO, [1.0, 1.0, 50.0], False, [(0, 1), (1, 0)]),
    # self pairs only for positive radii
    (F3, 10 * CUBE, TWO, [1.2, 0.0], True, [(0, 0), (0, 1), (1, 0)]),
    # all radii negative: a search at a negative cutoff, nothing passes
    (F3, 10 * CUBE, TWO, [-1.0, -1.0], False, []),
])
def test_radii_rules(pbc, cell, pos, radii, self_interaction, pairs):
    i, j, *_ = primitive_neighbor_list_radii_nx(pbc, cell, np.array(pos, dtype=float),
                                                np.array(radii), self_interaction)
    assert list(zip(i.tolist(), j.tolist())) == pairs


def test_radii_reach_periodic_images_per_pair():
    # cell 3.5: images of atom 1 with itself are kept below 2 + 2, of atom 0 below 1 + 1
    pos = np.array([[0.0, 0, 0], [1.0, 1, 1]])
    i, j, d, D, S = primitive_neighbor_list_radii_nx(P3, 3.5 * CUBE, pos, np.array([1.0, 2.0]))
    self_images = d[(i == 1) & (j == 1)]
    assert len(self_images) == 6 and (self_images < 4.0).all()
    assert not ((i == 0) & (j == 0)).any()


def test_radii_empty_and_short():
    i, j, d, D, S = primitive_neighbor_list_radii_nx(P3, np.zeros((3, 3)), TWO, np.zeros(0))
    assert D.shape == (0, 3) and S.shape == (0, 3)
    with pytest.raises(_pairgrid.InternalError):
        primitive_neighbor_list_radii_nx(F3, 10 * CUBE, TWO, np.array([1.0]))
    far = np.array([[0.0, 0.0, 0.0], [9.0, 0.0, 0.0]])
    assert len(primitive_neighbor_list_radii_nx(F3, 10 * CUBE, far, np.array([1.0]))[0]) == 0
    strided = np.array([1.0, 7.0, 1.0, 7.0])[::2]
    got = primitive_neighbor_list_radii_nx(F3, 10 * CUBE, TWO, strided)
    want = primitive_neighbor_list_radii_nx(F3, 10 * CUBE, TWO, np.array([1.0, 1.0]))
    assert all(np.array_equal(a, b) for a, b in zip(got, want))


def dict_call(numbers, keys, pos=TWO, cell=10 * CUBE, pbc=F3, **kw):
    zi = [k[0] for k in keys]
    zj = [k[1] for k in keys]
    cut = [k[2] for k in keys]
    return primitive_neighbor_list_dict_nx(pbc, cell, pos, np.array(numbers, dtype=np.int64),
                                           zi, zj, cut, **kw)


@pytest.mark.parametrize("numbers, keys, self_interaction, pairs", [
    # later entries override both orders
    ([1, 8], [(1, 8, 0.9), (8, 1, 1.5)], False, [(0, 1), (1, 0)]),
    ([1, 8], [(8, 1, 1.5), (1, 8, 0.9)], False, []),
    # exactly at the cutoff is absent, slightly above is present
    ([6, 6], [(6, 6, 1.0)], False, []),
    ([6, 6], [(6, 6, 1.0000001)], False, [(0, 1), (1, 0)]),
    # a missing element pair drops the pair even below every cutoff
    ([1, 8], [(1, 1, 5.0), (8, 8, 5.0)], False, []),
    # NaN removes its element pair and does not change the search cutoff
    ([1, 8], [(1, 8, math.nan), (1, 1, 5.0)], False, []),
    # self pairs only with a positive same-element cutoff
    ([1, 8], [(1, 1, 0.5), (1, 8, 1.5), (8, 8, 0.0)], True, [(0, 0), (0, 1), (1, 0)]),
])
def test_pair_table_rules(numbers, keys, self_interaction, pairs):
    i, j, *_ = dict_call(numbers, keys, self_interaction=self_interaction)
    assert list(zip(i.tolist(), j.tolist())) == pairs


def test_pair_table_extra_cutoff_values_only_widen_the_search():
    got = primitive_neighbor_list_dict_nx(F3, 10 * CUBE, TWO, np.array([1, 1]), [1], [1, 2],
                                          [1.5, 9.0])
    assert list(zip(got[0].tolist(), got[1].tolist())) == [(0, 1), (1, 0)]


@pytest.mark.parametrize("args", [
    # no cutoff values: empty at once, even with a singular cell and short numbers
    (P3, np.zeros((3, 3)), TWO, np.array([1]), [1], [8], []),
    # no keys: every element pair is missing
    (F3, 10 * CUBE, TWO, np.array([1, 8]), [], [], [2.0]),
])
def test_pair_table_empty_cases(args):
    out = primitive_neighbor_list_dict_nx(*args)
    assert [a.shape for a in out] == [(0,), (0,), (0,), (0, 3), (0, 3)]


def test_pair_table_errors():
    with pytest.raises(ValueError, match="singular"):
        primitive_neighbor_list_dict_nx(F3, np.zeros((3, 3)), TWO, np.array([1, 8]), [], [], [2.0])
    with pytest.raises(_pairgrid.InternalError):   # zj_keys shorter than zi_keys
        primitive_neighbor_list_dict_nx(F3, 10 * CUBE, TWO, np.array([1, 8]), [1, 8], [8],
                                        [2.0, 2.0])
    with pytest.raises(_pairgrid.InternalError):   # also after a search with no atoms
        primitive_neighbor_list_dict_nx(F3, 10 * CUBE, TWO[:0], np.array([1]), [1, 8], [8], [2.0])
    with pytest.raises(_pairgrid.InternalError):   # atom 1 has no atomic number
        primitive_neighbor_list_dict_nx(F3, 10 * CUBE, TWO, np.array([1]), [1], [1], [2.0])


def test_pair_table_key_kinds_agree():
    lists = dict_call([1, 8], [(1, 8, 1.5)])
    for zi in ((1,), np.array([1]), [np.int64(1)]):
        got = primitive_neighbor_list_dict_nx(F3, 10 * CUBE, TWO, np.array([1, 8]), zi, (8,),
                                              (1.5,))
        assert all(np.array_equal(a, b) for a, b in zip(got, lists))
