"""ase.Atoms assembled from parsed frames, as ASE's extxyz reader builds them.

ASE's reader builds each frame with ``Atoms(...)``, moves calculated
quantities into a ``SinglePointCalculator`` (whose constructor copies the
Atoms) and adds the other columns with ``new_array``. Those constructors
check and copy what the frame engine has already checked and made fresh;
for frames of about a hundred atoms they cost more than the parsing. Here
the objects are made with the same attributes, in the same order and of
the same types, set directly.

Before the first use, an Atoms and a calculator are made both ways and
compared attribute by attribute; if this ASE lays them out differently,
ASE's constructors are used instead (same result, slower).
"""

from __future__ import annotations

import copy
import types

import numpy as np
from ase.atoms import Atoms
from ase.calculators.calculator import all_properties
from ase.calculators.singlepoint import SinglePointCalculator
from ase.cell import Cell
from ase.constraints import FixAtoms, FixCartesian
from ase.io.extxyz import per_config_properties

_ASE: dict = {}


def _ase() -> dict:
    """ASE's classes and tables, and whether the direct assembly matches
    ASE's constructors in this ASE version."""
    if _ASE:
        return _ASE
    _ASE.update(Atoms=Atoms, Cell=Cell, SPC=SinglePointCalculator, FixAtoms=FixAtoms,
                FixCartesian=FixCartesian, all_properties=frozenset(all_properties),
                per_config=frozenset(per_config_properties), direct=False, calc_state=None)
    numbers, positions = np.array([1, 8]), np.array([[0.0, 0.0, 0.0], [0.5, 0.25, 1.0]])
    cell, pbc, info = np.eye(3) * 2.0, np.array([True, False, True]), {"a": np.int64(1)}
    reference = Atoms(numbers=numbers.copy(), positions=positions.copy(), cell=cell.copy(),
                      pbc=pbc.copy(), info=dict(info))
    reference.set_constraint(FixAtoms(indices=[1]))
    reference.calc = SinglePointCalculator(reference, energy=1.0, forces=positions.copy())
    state = dict(vars(reference.calc))
    _ASE["calc_state"] = state
    _ASE["direct"] = True
    direct = _direct_atoms(numbers.copy(), positions.copy(), cell.copy(), pbc.copy(), dict(info))
    direct.set_constraint(FixAtoms(indices=[1]))
    results = _calculator_results({"energy": 1.0, "forces": positions.copy()})
    assert results is not None
    direct.calc = _direct_calc(direct, results)
    charged = Atoms(numbers=numbers.copy(), positions=positions.copy(), charges=np.ones(2),
                    cell=cell.copy(), pbc=pbc.copy(), info=dict(info))
    charged_direct = _direct_atoms(numbers.copy(), positions.copy(), cell.copy(), pbc.copy(),
                                   dict(info), np.ones(2))
    _ASE["direct"] = (_same(reference, direct) and _same(reference.calc.atoms, direct.calc.atoms)
                      and _same(reference.calc, direct.calc) and _same(charged, charged_direct))
    return _ASE


def _same(a, b) -> bool:
    """Whether two objects have the same attributes in the same order, with
    equal values of the same types (arrays: same dtype, shape and values)."""
    va, vb = vars(a), vars(b)
    if list(va) != list(vb):
        return False
    for key, x in va.items():
        y = vb[key]
        if type(x) is not type(y):
            return False
        if isinstance(x, np.ndarray):
            if x.dtype != y.dtype or x.shape != y.shape or not np.array_equal(x, y):
                return False
        elif isinstance(x, dict):
            if list(x) != list(y) or not all(_equal(x[k], y[k]) for k in x):
                return False
        elif isinstance(x, types.MethodType):
            if x.__func__ is not y.__func__ or x.__self__ is not a or y.__self__ is not b:
                return False
        elif key in ("_cellobj",):
            if not _same(x, y):
                return False
        elif key not in ("atoms", "_calc", "_constraints") and not _equal(x, y):
            return False
    return True


def _equal(x, y) -> bool:
    if type(x) is not type(y):
        return False
    if isinstance(x, np.ndarray):
        return x.dtype == y.dtype and x.shape == y.shape and np.array_equal(x, y)
    return bool(x == y)


_CELLDISP = np.zeros((3, 1))
_VOIGT = np.array([0, 4, 8, 5, 2, 1])  # xx, yy, zz, yz, xz, xy of a flattened 3x3
_SCALAR_RESULTS = frozenset(("energy", "magmom", "free_energy"))


def _direct_atoms(numbers, positions, cell, pbc, info, charges=None):
    """What ``Atoms(numbers=..., positions=..., charges=..., cell=..., pbc=...,
    info=...)`` holds, for arrays that are new and of the final types."""
    ase = _ASE
    atoms = object.__new__(ase["Atoms"])
    cellobj = object.__new__(ase["Cell"])
    cellobj.__dict__["array"] = cell
    arrays = {"numbers": numbers, "positions": positions}
    if charges is not None:
        arrays["initial_charges"] = charges
    d = atoms.__dict__
    d["_cellobj"] = cellobj
    d["_pbc"] = pbc
    d["arrays"] = arrays
    d["_celldisp"] = _CELLDISP.copy()
    d["_constraints"] = []
    d["info"] = info
    d["_calc"] = None
    return atoms


def _copy_info(info: dict) -> dict:
    """copy.deepcopy(info) for the value types the reader makes."""
    out: dict[str, object] = {}
    for key, value in info.items():
        if isinstance(value, np.ndarray):
            out[key] = value.copy()
        elif isinstance(value, list):
            out[key] = list(value)
        elif isinstance(value, (str, bool, np.generic)):
            out[key] = value
        else:
            return copy.deepcopy(info)
    return out


def _direct_copy(atoms):
    """atoms.copy() of an Atoms made by _direct_atoms."""
    d = atoms.__dict__
    out = _direct_atoms(None, None, d["_cellobj"].array.copy(), d["_pbc"].copy(),
                        _copy_info(d["info"]) if d["info"] else {})
    out.__dict__["arrays"] = {name: a.copy() for name, a in d["arrays"].items()}
    if d["_constraints"]:
        out.__dict__["_constraints"] = copy.deepcopy(d["_constraints"])
    return out


def _calculator_results(results: dict) -> dict | None:
    """The results as SinglePointCalculator holds them (arrays of floats but
    for the scalar ones), or None where it refuses one: a value that is no
    number (text, say)."""
    out = {}
    for name, value in results.items():
        if value is None:
            continue
        if name in _SCALAR_RESULTS:
            out[name] = value
            continue
        try:
            out[name] = np.asarray(value, float)
        except (TypeError, ValueError):
            return None
    return out


def _direct_calc(atoms, results: dict):
    """SinglePointCalculator(atoms, **results) for results that are new and
    converted (_calculator_results)."""
    ase = _ASE
    calc = object.__new__(ase["SPC"])
    state = dict(ase["calc_state"])
    state["atoms"] = _direct_copy(atoms)
    state["results"] = results
    state["parameters"] = type(state["parameters"])()
    state["get_spin_polarized"] = types.MethodType(state["get_spin_polarized"].__func__, calc)
    calc.__dict__.update(state)
    return calc


# build_atoms' answer for a frame that ASE's classes refuse: the line reader
# then reads it and reports the fault with its line.
DECLINED = object()


def build_atoms(result):
    """The Atoms of one parse_frames result (info, numbers, positions,
    arrays, cell, pbc), as ASE's reader builds it, or DECLINED."""
    info, numbers, positions, arrays, cell, pbc = result
    ase = _ASE or _ase()
    charges = arrays.pop("initial_charges", None) if arrays else None
    direct = ase["direct"]
    if direct:
        atoms = _direct_atoms(numbers, positions, cell, pbc, info, charges)
    else:
        atoms = ase["Atoms"](numbers=numbers, positions=positions, charges=charges, cell=cell,
                             pbc=pbc, info=info)
    results = {}
    if arrays:
        move_mask = arrays.pop("move_mask", None)
        if move_mask is not None:
            if move_mask.ndim == 2:
                fix = ase["FixCartesian"]
                atoms.set_constraint([fix(a, mask=~move_mask[a, :])
                                      for a in range(len(move_mask))])
            else:
                atoms.set_constraint(ase["FixAtoms"](mask=~move_mask))
        all_properties = ase["all_properties"]
        for name, array in arrays.items():
            if name in all_properties:
                results[name] = array
            elif direct:
                atoms.arrays[name] = array
            else:
                atoms.new_array(name, array)
    if info:
        per_config = ase["per_config"]
        for key in [key for key in info if key in per_config]:
            value = info.pop(key)
            if key == "stress" and getattr(value, "shape", None) == (3, 3):
                value = value.ravel()[_VOIGT]
            results[key] = value
    if results:
        converted = _calculator_results(results)
        if converted is None:
            return DECLINED
        atoms.calc = _direct_calc(atoms, converted) if direct else ase["SPC"](atoms, **results)
    return atoms
