"""Module-level behaviour shared by the extension modules: registration,
docstrings, re-initialisation, sub-interpreters, exported symbols, and the
absence of leaks and reference-count drift on every path."""

import importlib
import inspect
import os
import struct
import sys
import textwrap

import numpy as np
import pytest

from brellix import _atomblock, _extxyz, _neighbors, _pairgrid

MODULES = {
    "brellix._pairgrid": ["primitive_neighbor_list_nx", "primitive_neighbor_list_radii_nx",
                          "primitive_neighbor_list_dict_nx"],
    "brellix._atomblock": ["write_atoms_nx", "read_atom_lines_nx"],
    "brellix._extxyz": ["format_atoms", "format_frames", "scan_frames", "parse_frames",
                        "parse_columns"],
    "brellix._neighbors": ["neighbor_list", "neighbor_list_radii", "neighbor_list_pairs",
                           "neighbor_list_batch", "neighbor_list_frames"],
}


@pytest.mark.parametrize("name", MODULES)
def test_registration_and_docstrings(name):
    module = importlib.import_module(name)
    assert module.__all__ == MODULES[name]
    assert module.__doc__ == ""
    short = name.split(".")[-1]
    for fn_name in module.__all__:
        fn = getattr(module, fn_name)
        assert fn.__module__ == short
        assert fn.__text_signature__.startswith("(")
        assert not fn.__doc__.endswith("\n")
    assert issubclass(module.InternalError, BaseException)
    assert module.InternalError.__bases__ == (BaseException,)


# What Python shows of each compiled entry: its parameters and defaults,
# derived from the entry's one parameter list.
SIGNATURES = {
    _pairgrid.primitive_neighbor_list_nx:
        "(pbc, cell, positions, cutoff, self_interaction=False, use_scaled_positions=False, "
        "max_nbins=1000000)",
    _pairgrid.primitive_neighbor_list_radii_nx:
        "(pbc, cell, positions, radii, self_interaction=False, use_scaled_positions=False, "
        "max_nbins=1000000)",
    _pairgrid.primitive_neighbor_list_dict_nx:
        "(pbc, cell, positions, numbers, zi_keys, zj_keys, cutoff_vals, self_interaction=False, "
        "use_scaled_positions=False, max_nbins=1000000)",
    _atomblock.write_atoms_nx: "(sym_codepoints, sym_width, float_mat, int_mat, bool_mat, "
                               "col_types)",
    _atomblock.read_atom_lines_nx: "(lines, col_types)",
    _extxyz.format_atoms: "(sym_codepoints, sym_width, float_mat, int_mat, bool_mat, col_types, "
                          "nan_text='nan')",
    _neighbors.neighbor_list:
        "(pbc, cell, positions, cutoff, quantities='ijdDS', self_interaction=False, "
        "use_scaled_positions=False, max_nbins=None, n_threads=1, threads_by_work=False, "
        "bothways=True, max_neighbors=None, ase_distance_test=False)",
}


@pytest.mark.parametrize("fn", SIGNATURES, ids=lambda fn: fn.__name__)
def test_signatures_as_python_shows_them(fn):
    assert str(inspect.signature(fn)) == SIGNATURES[fn]
    # the docstring proper follows the signature line, "--" and an empty line
    assert fn.__doc__ and not fn.__doc__.startswith(fn.__name__)


@pytest.mark.parametrize("fn, first, last", [
    (_pairgrid.primitive_neighbor_list_nx,
     "Compute the neighbor list of an atomic configuration (fast path).",
     "    Maximum total number of spatial bins (memory cap)."),
    (_atomblock.write_atoms_nx,
     "Build the complete extxyz atom block (all `natoms` lines) as a Python str.",
     "`float_mat`, `int_mat`, `bool_mat` may have 0 columns."),
    (_atomblock.read_atom_lines_nx,
     "Parse `natoms` atom lines, returning a Python dict with keys:",
     "Raises `ValueError` if any line cannot be parsed according to `col_types`."),
])
def test_docstrings_keep_their_text(fn, first, last):
    lines = fn.__doc__.split("\n")
    assert (lines[0], lines[-1]) == (first, last)


@pytest.mark.parametrize("name", MODULES)
def test_reinitialisation_returns_the_same_object(name):
    first = importlib.import_module(name)
    del sys.modules[name]
    again = importlib.import_module(name)
    assert again is first
    assert importlib.reload(first) is first


@pytest.mark.skipif(sys.version_info < (3, 13), reason="_interpreters is new in 3.13")
@pytest.mark.parametrize("name", MODULES)
@pytest.mark.parametrize("config", ["legacy", "isolated"])
def test_second_interpreter_gets_import_error(name, config):
    import _interpreters

    importlib.import_module(name)
    interp = _interpreters.create(config)
    try:
        script = textwrap.dedent(f"""
            try:
                import {name}
                raise SystemExit("imported")
            except ImportError:
                pass
        """)
        assert _interpreters.run_string(interp, script) is None
    finally:
        _interpreters.destroy(interp)


def exported_symbols(path):
    """The defined global and weak symbols of an ELF64 little-endian shared
    object's dynamic symbol table, as `nm -D --defined-only` lists them in
    capitals (functions, data, weak ones), read from the file itself."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"\x7fELF" and data[4:6] == b"\x02\x01", "not an ELF64 little-endian file"
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    # (name, type, flags, addr, offset, size, link, info, addralign, entsize)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + k * shentsize)
                for k in range(shnum)]
    names = []
    for section in sections:
        if section[1] != 11:  # SHT_DYNSYM
            continue
        strings = sections[section[6]][4]
        for at in range(section[4], section[4] + section[5], 24):
            name, info, _, index = struct.unpack_from("<IBBH", data, at)
            # defined (not SHN_UNDEF, not SHN_ABS), GLOBAL or WEAK, not GNU_IFUNC
            if index in (0, 0xFFF1) or info >> 4 not in (1, 2) or info & 0xF == 10:
                continue
            names.append(data[strings + name:data.index(b"\0", strings + name)].decode())
    return names


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the modules are ELF on Linux")
@pytest.mark.parametrize("name", MODULES)
def test_only_the_init_function_is_exported(name):
    path = importlib.import_module(name).__file__
    assert exported_symbols(path) == ["PyInit_" + name.split(".")[-1]]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


CELL = np.eye(3) * 6
POS = np.random.default_rng(0).uniform(0, 6, size=(20, 3))
P3 = [True, True, True]

PAIRGRID_PATHS = [
    lambda: _pairgrid.primitive_neighbor_list_nx(P3, CELL, POS, 2.5),
    lambda: _pairgrid.primitive_neighbor_list_nx(P3, CELL, POS[:0], 2.5),
    lambda: _pairgrid.primitive_neighbor_list_radii_nx(P3, CELL, POS, np.ones(20)),
    lambda: _pairgrid.primitive_neighbor_list_dict_nx(P3, CELL, POS, np.ones(20, dtype=np.int64),
                                                      [1], [1], [2.0]),
    lambda: _pairgrid.primitive_neighbor_list_nx(P3, CELL, POS, "x"),
    lambda: _pairgrid.primitive_neighbor_list_nx(P3, CELL, POS, 1.0, foo=1),
    lambda: _pairgrid.primitive_neighbor_list_nx([True], CELL, POS, 1.0),
    lambda: _pairgrid.primitive_neighbor_list_nx(P3, np.zeros((3, 3)), POS, 1.0),
    lambda: _pairgrid.primitive_neighbor_list_nx(P3, CELL[:2], POS, 1.0),
    lambda: _pairgrid.primitive_neighbor_list_radii_nx(P3, CELL, POS, np.ones(2)),
    lambda: _pairgrid.primitive_neighbor_list_dict_nx(P3, CELL, POS, np.ones(20, dtype=np.int64),
                                                      [1, 1], [1], [2.0]),
    lambda: _pairgrid.primitive_neighbor_list_dict_nx(P3, CELL, POS, np.ones(20, dtype=np.int64),
                                                      [1], [1.5], [2.0]),
]


SYM = np.array(["H"] * 20).view(np.uint32).reshape(20, -1)
FLOATS = np.ones((20, 3))
LINES = ["H 1.0 2.0 3.0 7 T"] * 20

ATOMBLOCK_PATHS = [
    lambda: _atomblock.write_atoms_nx(SYM, 2, FLOATS, np.ones((20, 1), np.int64),
                                      np.ones((20, 1), np.uint8), b"sfffib"),
    lambda: _atomblock.write_atoms_nx(SYM, 2, FLOATS, np.ones((20, 1), np.int64),
                                      np.ones((20, 1), np.uint8), "sf"),
    lambda: _atomblock.write_atoms_nx(SYM, 2, FLOATS, np.ones((20, 1), np.int64),
                                      np.ones((20, 1), np.uint8), b"sffffff"),
    lambda: _atomblock.write_atoms_nx(SYM, 70000, FLOATS, np.ones((20, 1), np.int64),
                                      np.ones((20, 1), np.uint8), b"s"),
    lambda: _atomblock.read_atom_lines_nx(LINES, b"sfffib"),
    lambda: _atomblock.read_atom_lines_nx(LINES, b"sfffibf"),
    lambda: _atomblock.read_atom_lines_nx(LINES + ["H x"], b"sf"),
    lambda: _atomblock.read_atom_lines_nx(LINES, b"sfffbb"),
    lambda: _atomblock.read_atom_lines_nx(LINES + [5], b"s"),
    lambda: _atomblock.read_atom_lines_nx(LINES, [115, 300]),
    lambda: _neighbors.neighbor_list(P3, CELL, POS, 2.0, "ijS"),
    lambda: _neighbors.neighbor_list(P3, CELL, POS, 2.0, "ijx"),
    lambda: _neighbors.neighbor_list_pairs(P3, CELL, POS, np.ones(20, dtype=np.int64), [1], [1],
                                           [2.0], n_threads=0),
    lambda: _extxyz.format_atoms(SYM, 2, FLOATS * np.nan, np.ones((20, 1), np.int64),
                                 np.ones((20, 1), np.uint8), b"sfffib"),
    lambda: _extxyz.format_atoms(SYM, 2, FLOATS, np.ones((20, 1), np.int64),
                                 np.ones((20, 1), np.uint8), b"sffffff"),
    lambda: _extxyz.format_atoms(SYM, 2, FLOATS, np.ones((20, 1), np.int64),
                                 np.ones((20, 1), np.uint8), b"sf", nan_text="x"),
]


def run_quietly(call):
    try:
        call()
    except BaseException:  # the internal-error class is a BaseException
        pass


@pytest.mark.skipif(bool(os.environ.get("BRELLIX_SANITIZED")),
                    reason="the sanitizer's quarantine grows the RSS; "
                           "LeakSanitizer checks leaks there")
@pytest.mark.parametrize("call", PAIRGRID_PATHS + ATOMBLOCK_PATHS)
def test_no_leak_and_no_refcount_drift(call):
    objects = [CELL, POS, P3, SYM, FLOATS, LINES, LINES[0]]
    counts = [sys.getrefcount(o) for o in objects]
    for _ in range(2000):
        run_quietly(call)
    before = rss_bytes()
    for _ in range(100_000):
        run_quietly(call)
    assert rss_bytes() - before < 2 * 2**20
    assert [sys.getrefcount(o) for o in objects] == counts
