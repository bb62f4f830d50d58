"""write_atoms_nx against Python's own exact %-formatting and ASE's writer."""

import io
import math

import numpy as np
import pytest

from brellix import _atomblock
from brellix._atomblock import write_atoms_nx

NO_F = np.zeros((0, 0))
NO_I = np.zeros((0, 0), dtype=np.int64)
NO_B = np.zeros((0, 0), dtype=np.uint8)


def codepoints(symbols, width=None):
    arr = np.array(symbols, dtype=f"<U{width or max(1, max(map(len, symbols), default=1))}")
    return arr.view(np.uint32).reshape(len(symbols), -1)


def floats_only(values):
    values = np.asarray(values, dtype=np.float64).reshape(-1, 1)
    sym = np.zeros((len(values), 1), dtype=np.uint32)
    return write_atoms_nx(sym, 0, values, NO_I, NO_B, b"f")


def python_float_field(x):
    return "             NaN" if math.isnan(x) else "%16.8f" % x


def hard_floats(rng, n):
    """Halfway ties, values near powers of ten, every binade, signed zeros,
    non-finite values and random bit patterns."""
    ties = rng.integers(-2**40, 2**40, size=n) * 2.0 ** -rng.integers(9, 30, size=n)
    powers = 10.0 ** rng.integers(-12, 24, size=n) * (1 + rng.choice([-1, 0, 1], size=n) * 2**-52)
    binades = rng.uniform(1, 2, size=n) * 2.0 ** rng.integers(-1074, 1024, size=n)
    bits = rng.integers(0, 2**63, size=n, dtype=np.int64).view(np.float64)
    special = np.array([0.0, -0.0, math.inf, -math.inf, math.nan, -math.nan, 5e-9, -5e-9,
                        0.001953125, 1e20, -1e-10, 2.0**-1074, 1.7976931348623157e308,
                        -1.7976931348623157e308, 0.5e-8, 1.5e-8, 2.5e-8, 99999999.999999995])
    values = np.concatenate([ties, powers, binades, bits, special])
    return np.where(rng.integers(0, 2, size=len(values)) == 1, -values, values)


def test_worked_example():
    text = write_atoms_nx(codepoints(["O"]), 2, np.array([[0.0, -1.5, 12345.678901234]]),
                          np.array([[-3]]), np.array([[1]], dtype=np.uint8), b"sfffib")
    assert text == "O        0.00000000      -1.50000000   12345.67890123       -3  T\n"
    assert len(text.encode()) == 66


@pytest.mark.parametrize("seed", range(4))
def test_floats_equal_python_formatting(seed):
    values = hard_floats(np.random.default_rng(seed), 5000)
    lines = floats_only(values).split("\n")[:-1]
    for x, line in zip(values, lines):
        assert line == " " + python_float_field(x), x


@pytest.mark.parametrize("x, field", [
    (0.0, "      0.00000000"), (-0.0, "     -0.00000000"), (math.nan, "             NaN"),
    (-math.nan, "             NaN"), (-math.inf, "            -inf"),
    (math.inf, "             inf"),
    (0.001953125, "      0.00195312"), (-1e-10, "     -0.00000000"),
    (1e20, "100000000000000000000.00000000"),
])
def test_float_fields(x, field):
    assert floats_only([x]) == " " + field + "\n"


def test_integers_and_logicals():
    ints = np.array([[0], [7], [-7], [12345678], [-12345678], [2**63 - 1], [-2**63]])
    sym = np.zeros((len(ints), 1), dtype=np.uint32)
    bools = np.array([[0], [1], [2], [255], [0], [1], [0]], dtype=np.uint8)
    text = write_atoms_nx(sym, 0, NO_F, ints, bools, b"ib")
    want = "".join(" %8d  %s\n" % (v, "T" if b else "F") for v, b in zip(ints[:, 0], bools[:, 0]))
    assert text == want


@pytest.mark.parametrize("rows, width, want", [
    ([[72, 0, 101]], 2, "H "),
    ([[55296, 72]], 2, "H "),
    ([[1114112, 72, 101]], 3, "He "),
    ([[0, 0]], 3, "   "),
    ([[0xE9, 0]], 3, "\u00e9  "),          # width counts characters, not bytes
    ([[0x1F600, 0x41]], 1, "\U0001F600A"),  # longer than the width: written whole
    ([[67, 117]], 0, "Cu"),
])
def test_symbol_rules(rows, width, want):
    sym = np.array(rows, dtype=np.uint32)
    assert write_atoms_nx(sym, width, NO_F, NO_I, NO_B, b"s") == want + "\n"


def test_symbol_layouts():
    sym = codepoints(["H", "He", "Li"], 3)
    assert write_atoms_nx(sym[::-1], 3, NO_F, NO_I, NO_B, b"s") == "Li \nHe \nH  \n"
    for unreadable in (np.asfortranarray(sym), sym[:, ::-1], sym[:, ::2]):
        assert write_atoms_nx(unreadable, 3, NO_F, NO_I, NO_B, b"s") == "   \n" * 3
    one_column = np.asfortranarray(sym[:, :1])
    assert write_atoms_nx(one_column, 2, NO_F, NO_I, NO_B, b"s") == "H \nH \nL \n"
    assert write_atoms_nx(sym, 3, NO_F, NO_I, NO_B, b"ss") == "H  H  \nHe He \nLi Li \n"


def test_layout_codes():
    sym = codepoints(["C"])
    f = np.array([[1.0, 2.0, 3.0]])
    assert write_atoms_nx(sym, 2, f, NO_I, NO_B, b"fs") == " %16.8fC \n" % 1.0
    for codes in (b"", b"x", b"SFIB"):
        assert write_atoms_nx(sym, 2, f, NO_I, NO_B, codes) == "\n"
    assert write_atoms_nx(sym, 2, f, NO_I, NO_B, b"sff") == "C  %16.8f %16.8f\n" % (1.0, 2.0)
    same = [write_atoms_nx(sym, 2, f, NO_I, NO_B, c)
            for c in (b"sf", bytearray(b"sf"), [115, 102], (115, 102), np.array([115, 102]))]
    assert len(set(same)) == 1
    empty = np.zeros((0, 4), dtype=np.uint32)
    assert write_atoms_nx(empty, 2**40, NO_F, NO_I, NO_B, b"sfib") == ""


@pytest.mark.parametrize("call", [
    lambda: write_atoms_nx(codepoints(["C"]), 2, np.zeros((1, 1)), NO_I, NO_B, b"sff"),
    lambda: write_atoms_nx(codepoints(["C", "O"]), 2, np.zeros((1, 1)), NO_I, NO_B, b"f"),
    lambda: write_atoms_nx(codepoints(["C"]), 2, NO_F, NO_I, NO_B, b"i"),
    lambda: write_atoms_nx(codepoints(["C"]), 2, NO_F, NO_I, NO_B, b"b"),
    lambda: write_atoms_nx(codepoints(["C"]), 70000, NO_F, NO_I, NO_B, b"s"),
    # natoms * (sym_width + 2) above 2^63 - 1, from a broadcast array that
    # claims 2^60 rows: refused before anything is allocated
    lambda: write_atoms_nx(np.broadcast_to(np.zeros((1, 1), np.uint32), (2**60, 1)),
                           2**10, NO_F, NO_I, NO_B, b""),
])
def test_internal_errors(call):
    with pytest.raises(_atomblock.InternalError):
        call()


def test_internal_error_conditions_that_do_not_fire():
    sym = codepoints(["C"])
    assert write_atoms_nx(sym, 70000, NO_F, NO_I, NO_B, b"") == "\n"
    assert write_atoms_nx(sym, 2, np.zeros((0, 0)), NO_I, NO_B, b"s") == "C \n"
    assert write_atoms_nx(sym, 2, np.ones((1, 3)), NO_I, NO_B, b"sff").count("1.0") == 2


W = ["sym_codepoints", "sym_width", "float_mat", "int_mat", "bool_mat", "col_types"]
GOOD = dict(sym_codepoints=codepoints(["C"]), sym_width=2, float_mat=NO_F, int_mat=NO_I,
            bool_mat=NO_B, col_types=b"s")


@pytest.mark.parametrize("name, value, exc", [
    ("sym_codepoints", [[67]], TypeError),
    ("sym_codepoints", np.zeros((1, 1), dtype=np.int32), TypeError),
    ("sym_width", 2.0, TypeError),
    ("sym_width", "2", TypeError),
    ("sym_width", -1, OverflowError),
    ("sym_width", 2**64, OverflowError),
    ("float_mat", np.zeros((1, 1), dtype=np.float32), TypeError),
    ("float_mat", np.zeros(1), TypeError),
    ("float_mat", np.zeros((1, 1), dtype=">f8"), TypeError),
    ("int_mat", np.zeros((1, 1), dtype=np.int32), TypeError),
    ("bool_mat", np.zeros((1, 1), dtype=bool), TypeError),
    ("col_types", "sf", TypeError),
    ("col_types", 5, TypeError),
    ("col_types", [115, 1.5], TypeError),
    ("col_types", [115, 256], OverflowError),
    ("col_types", [-1], OverflowError),
])
def test_argument_errors(name, value, exc):
    with pytest.raises(exc) as err:
        write_atoms_nx(**{**GOOD, name: value})
    assert type(err.value) is exc
    if exc is TypeError:
        assert str(err.value).startswith(f"argument '{name}': ")
    else:
        assert not str(err.value).startswith("argument")
    if name == "col_types" and exc is OverflowError:
        assert str(err.value) == "out of range integral type conversion attempted"


def test_matching_errors():
    with pytest.raises(TypeError, match=r"^write_atoms_nx\(\) missing 1 required positional "
                                        r"argument: 'col_types'$"):
        write_atoms_nx(*[GOOD[k] for k in W[:5]])
    with pytest.raises(TypeError, match=r"^write_atoms_nx\(\) takes 6 positional arguments "
                                        r"but 7 were given$"):
        write_atoms_nx(*[GOOD[k] for k in W], 1)


def test_same_text_as_ase_extxyz():
    import ase.io as ase_io
    from ase import Atoms

    rng = np.random.default_rng(7)
    n = 200
    symbols = rng.choice(["H", "C", "O", "Cu", "Zn"], size=n)
    atoms = Atoms(symbols=list(symbols), positions=rng.normal(0, 10, (n, 3)),
                  cell=np.diag([20.0, 21, 22]), pbc=True)
    forces = hard_floats(rng, n * 3)[: n * 3].reshape(n, 3)
    forces[~np.isfinite(forces)] = 1.25
    forces[np.abs(forces) > 1e30] = -2.5
    atoms.arrays["forces_x"] = forces
    atoms.arrays["tags"] = rng.integers(-10**9, 10**9, size=n)
    atoms.arrays["flag"] = rng.integers(0, 2, size=n).astype(bool)
    buf = io.StringIO()
    ase_io.write(buf, atoms, format="extxyz",
                 columns=["symbols", "positions", "forces_x", "tags", "flag"])
    ase_block = "".join(buf.getvalue().splitlines(keepends=True)[2:])

    sym = np.array(atoms.get_chemical_symbols())
    width = max(len(s) for s in sym)
    float_mat = np.hstack([atoms.positions, forces])
    text = write_atoms_nx(sym.view(np.uint32).reshape(n, -1), width, float_mat,
                          atoms.arrays["tags"].reshape(n, 1).astype(np.int64),
                          atoms.arrays["flag"].reshape(n, 1).astype(np.uint8), b"sffffffib")
    assert text == ase_block
