"""Argument matching and conversion of the three neighbor-list entries."""

import json

import numpy as np
import pytest

from brellix._pairgrid import (
    primitive_neighbor_list_dict_nx,
    primitive_neighbor_list_nx,
    primitive_neighbor_list_radii_nx,
)

F = "primitive_neighbor_list_nx()"
P3 = [True, True, True]
CELL = np.eye(3) * 4
POS = np.array([[0.5, 0.5, 0.5], [1.5, 0.5, 0.5]])


class Exploding:
    def __len__(self):
        return 3

    def __getitem__(self, k):
        raise KeyError("boom")


SCALAR_ERRORS = [
    ((P3, CELL, POS), {}, TypeError, f"{F} missing 1 required positional argument: 'cutoff'"),
    ((P3,), {}, TypeError,
     f"{F} missing 3 required positional arguments: 'cell', 'positions', and 'cutoff'"),
    ((P3, CELL), {}, TypeError,
     f"{F} missing 2 required positional arguments: 'positions' and 'cutoff'"),
    ((P3, CELL, POS, 1.0, False, False, 10, 1), {}, TypeError,
     f"{F} takes from 4 to 7 positional arguments but 8 were given"),
    ((P3, CELL, POS, 1.0), {"pbc": P3}, TypeError, f"{F} got multiple values for argument 'pbc'"),
    ((P3, CELL, POS, 1.0), {"foo": 1}, TypeError, f"{F} got an unexpected keyword argument 'foo'"),
    # unexpected keyword checked in keyword order, before missing arguments
    ((), {"foo": 1, "pbc": P3}, TypeError, f"{F} got an unexpected keyword argument 'foo'"),
    (([True, False], CELL, POS, 1.0), {}, ValueError, "expected a sequence of length 3 (got 2)"),
    ((True, CELL, POS, 1.0), {}, TypeError,
     "argument 'pbc': 'bool' object cannot be converted to 'Sequence'"),
    (((1, 0, 0), CELL, POS, 1.0), {}, TypeError,
     "argument 'pbc': 'int' object cannot be converted to 'PyBool'"),
    (("abc", CELL, POS, 1.0), {}, TypeError,
     "argument 'pbc': 'str' object cannot be converted to 'PyBool'"),
    ((Exploding(), CELL, POS, 1.0), {}, KeyError, "'boom'"),
    ((P3, CELL.tolist(), POS, 1.0), {}, TypeError,
     "argument 'cell': 'list' object cannot be converted to 'numpy.ndarray[float64, ndim=2]'"),
    ((P3, CELL.astype(np.float32), POS, 1.0), {}, TypeError,
     "argument 'cell': 'ndarray' object cannot be converted to 'numpy.ndarray[float64, ndim=2]'"),
    ((P3, CELL[0], POS, 1.0), {}, TypeError, "argument 'cell': 'ndarray' object cannot"),
    ((P3, CELL, POS.astype(">f8"), 1.0), {}, TypeError, "argument 'positions': 'ndarray' object"),
    ((P3, CELL, POS, "1.0"), {}, TypeError, "argument 'cutoff': must be real number, not str"),
    ((P3, CELL, POS, 1.0, 1), {}, TypeError,
     "argument 'self_interaction': 'int' object cannot be converted to 'PyBool'"),
    ((P3, CELL, POS, 1.0, None), {}, TypeError,
     "argument 'self_interaction': 'NoneType' object cannot be converted to 'PyBool'"),
    ((P3, CELL, POS, 1.0), {"use_scaled_positions": 0}, TypeError,
     "argument 'use_scaled_positions': 'int' object"),
    ((P3, CELL, POS, 1.0), {"max_nbins": -1}, OverflowError,
     "can't convert negative int to unsigned"),
    ((P3, CELL, POS, 1.0), {"max_nbins": 2**64}, OverflowError, None),
    ((P3, CELL, POS, 1.0), {"max_nbins": 2.0}, TypeError, "argument 'max_nbins': "),
    ((P3, CELL, POS, 1.0), {"max_nbins": None}, TypeError, "argument 'max_nbins': "),
]


@pytest.mark.parametrize("args, kwargs, exc, message", SCALAR_ERRORS)
def test_scalar_argument_errors(args, kwargs, exc, message):
    with pytest.raises(exc) as err:
        primitive_neighbor_list_nx(*args, **kwargs)
    assert type(err.value) is exc
    if message is not None:
        text = str(err.value)
        assert text == message or (text.startswith(message) and not message.endswith(")"))
    if exc is OverflowError:
        assert not str(err.value).startswith("argument")


def test_type_error_keeps_cause_and_drops_original():
    class Bad:
        def __float__(self):
            try:
                raise KeyError("root")
            except KeyError as root:
                raise TypeError("no float here") from root

    with pytest.raises(TypeError) as err:
        primitive_neighbor_list_nx(P3, CELL, POS, Bad())
    assert str(err.value) == "argument 'cutoff': no float here"
    assert isinstance(err.value.__cause__, KeyError)
    assert not isinstance(err.value.__context__, TypeError)


@pytest.mark.parametrize("kwargs", [
    {"cutoff": 2},
    {"cutoff": np.float64(2.0)},
    {"cutoff": 2.0, "self_interaction": np.True_, "max_nbins": np.int64(1000)},
    {"cutoff": 2.0, "use_scaled_positions": np.bool_(False)},
])
def test_accepted_argument_kinds(kwargs):
    self_interaction = bool(kwargs.get("self_interaction", False))
    want = primitive_neighbor_list_nx(P3, CELL, POS, 2.0, self_interaction)
    got = primitive_neighbor_list_nx(np.array(P3), CELL, POS, **kwargs)
    assert all(np.array_equal(a, b) for a, b in zip(got, want))


def test_keywords_built_at_run_time():
    names = json.loads('{"pbc": 0, "cell": 0, "positions": 0, "cutoff": 0}')
    values = dict(zip(names, (P3, CELL, POS, 2.0)))
    got = primitive_neighbor_list_nx(**values)
    want = primitive_neighbor_list_nx(P3, CELL, POS, 2.0)
    assert all(np.array_equal(a, b) for a, b in zip(got, want))


RADII = np.array([1.0, 1.0])
NUMS = np.array([1, 8])
OTHER_ERRORS = [
    (primitive_neighbor_list_radii_nx, (P3, CELL, POS), TypeError,
     "primitive_neighbor_list_radii_nx() missing 1 required positional argument: 'radii'"),
    (primitive_neighbor_list_radii_nx, (P3, CELL, POS, RADII, False, False, 1, 1), TypeError,
     "primitive_neighbor_list_radii_nx() takes from 4 to 7 positional arguments but 8 were given"),
    (primitive_neighbor_list_radii_nx, (P3, CELL, POS, [1.0, 1.0]), TypeError,
     "argument 'radii': "),
    (primitive_neighbor_list_radii_nx, (P3, CELL, POS, RADII.astype(np.float32)), TypeError,
     "argument 'radii': "),
    (primitive_neighbor_list_radii_nx, (P3, CELL, POS, RADII[None]), TypeError,
     "argument 'radii': "),
    (primitive_neighbor_list_dict_nx, (P3, CELL, POS, NUMS, [1], [8]), TypeError,
     "primitive_neighbor_list_dict_nx() missing 1 required positional argument: 'cutoff_vals'"),
    (primitive_neighbor_list_dict_nx, (P3, CELL, POS, NUMS, [1], [8], [1.0], False, False, 1, 1),
     TypeError,
     "primitive_neighbor_list_dict_nx() takes from 7 to 10 positional arguments but 11 were given"),
    (primitive_neighbor_list_dict_nx, (P3, CELL, POS, NUMS, 5, [8], [1.0]), TypeError,
     "argument 'zi_keys': 'int' object cannot be converted to 'Sequence'"),
    (primitive_neighbor_list_dict_nx, (P3, CELL, POS, NUMS, "ab", [8], [1.0]), TypeError,
     "argument 'zi_keys': "),
    (primitive_neighbor_list_dict_nx, (P3, CELL, POS, NUMS, [1.5], [8], [1.0]), TypeError,
     "argument 'zi_keys': "),
    (primitive_neighbor_list_dict_nx, (P3, CELL, POS, NUMS, [2**63], [8], [1.0]), OverflowError,
     ""),
    (primitive_neighbor_list_dict_nx, (P3, CELL, POS, NUMS, [1], {8: 1}, [1.0]), TypeError,
     "argument 'zj_keys': 'dict' object cannot be converted to 'Sequence'"),
    (primitive_neighbor_list_dict_nx, (P3, CELL, POS, NUMS, [1], [8], ["x"]), TypeError,
     "argument 'cutoff_vals': "),
    (primitive_neighbor_list_dict_nx, (P3, CELL, POS, [1, 8], [1], [8], [1.0]), TypeError,
     "argument 'numbers': "),
    (primitive_neighbor_list_dict_nx, (P3, CELL, POS, NUMS.astype(np.int32), [1], [8], [1.0]),
     TypeError, "argument 'numbers': "),
]


@pytest.mark.parametrize("fn, args, exc, prefix", OTHER_ERRORS)
def test_filter_entry_argument_errors(fn, args, exc, prefix):
    with pytest.raises(exc) as err:
        fn(*args)
    assert type(err.value) is exc and str(err.value).startswith(prefix)
    if exc is OverflowError:
        assert not str(err.value).startswith("argument")


def test_conversion_stops_at_first_failure():
    # cell is wrong and cutoff is wrong: only cell is reported
    with pytest.raises(TypeError, match="^argument 'cell'"):
        primitive_neighbor_list_nx(P3, [1], POS, "x")
