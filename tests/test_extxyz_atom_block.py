"""brellix._extxyz: the atom block formatted without the interpreter lock."""

import math

import numpy as np
import pytest

from bounded import other_threads_ran_during
from brellix import _atomblock, _extxyz


def block(rng, n):
    symbols = rng.choice(["H", "Cu", "NaN", "nan", "Xyz"], size=n)
    floats = rng.normal(scale=10.0 ** rng.integers(-9, 9), size=(n, 4))
    floats[rng.random((n, 4)) < 0.2] = np.nan
    floats[rng.random((n, 4)) < 0.05] = -np.inf
    ints = rng.integers(-10**9, 10**9, size=(n, 1))
    bools = rng.integers(0, 2, size=(n, 1)).astype(np.uint8)
    return symbols, floats, ints, bools


def args(symbols, floats, ints, bools):
    codepoints = np.ascontiguousarray(symbols, dtype="<U3").view(np.uint32).reshape(len(symbols), 3)
    return codepoints, 3, floats, ints, bools, b"sffffib"


@pytest.mark.parametrize("seed", range(5))
def test_lines_are_pythons_own_formatting(seed):
    rng = np.random.default_rng(seed)
    symbols, floats, ints, bools = block(rng, 300)
    want = "".join(
        "%-3s" % s + "".join(" %16.8f" % x for x in f) + " %8d" % i[0] + "  " + "FT"[b[0]] + "\n"
        for s, f, i, b in zip(symbols, floats, ints, bools))
    assert _extxyz.format_atoms(*args(symbols, floats, ints, bools)) == want
    # "NaN", the compiled writer's spelling, on request; labels stay as they are
    assert _extxyz.format_atoms(*args(symbols, floats, ints, bools), nan_text="NaN") == \
        _atomblock.write_atoms_nx(*args(symbols, floats, ints, bools))


@pytest.mark.parametrize("nan_text, exc", [("NAN", ValueError), (b"nan", TypeError),
                                           (None, TypeError)])
def test_nan_text_is_checked(nan_text, exc):
    symbols, floats, ints, bools = block(np.random.default_rng(0), 2)
    with pytest.raises(exc, match="nan_text"):
        _extxyz.format_atoms(*args(symbols, floats, ints, bools), nan_text=nan_text)


def test_formatting_lets_other_threads_run():
    n = 400_000
    symbols = np.full(n, "Cu")
    floats = np.random.default_rng(1).normal(size=(n, 6))
    codepoints = symbols.view(np.uint32).reshape(n, 2)
    none_i, none_b = np.zeros((n, 0), np.int64), np.zeros((n, 0), np.uint8)
    text, released = other_threads_ran_during(
        lambda: _extxyz.format_atoms(codepoints, 2, floats, none_i, none_b, b"sffffff"))
    assert released
    assert text.count("\n") == n and math.isclose(float(text.split()[1]), floats[0, 0],
                                                  abs_tol=1e-8)
