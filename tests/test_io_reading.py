"""brellix.io reading: errors that name the file and line with ASE's classes,
frame indices, the deliberate differences from ASE's reader, and the ASE
functions that patch_ase() replaces."""

import io

import ase.io
import ase.io.extxyz
import numpy as np
import pytest
from ase.build import bulk, molecule
from ase.io.extxyz import XYZError

import brellix
from brellix import io as bio
from cli_runner import run_python

H2 = "Properties=species:S:1:pos:R:3"
Q_INT = "Properties=species:S:1:pos:R:3:q:I:1"
Q_BOOL = "Properties=species:S:1:pos:R:3:q:L:1"
# with NumPy 1, ASE wraps an integer beyond 32 bits round (a DeprecationWarning)
ASE_INT32_OVERFLOW = OverflowError if np.lib.NumpyVersion(np.__version__) >= "2.0.0" else None

# name, file text, class brellix raises (besides XYZError), line named,
# text in the message, class ASE raises for the same file (None: ASE would not
# finish, or raises a RuntimeError from a StopIteration).
READ_ERRORS = [
    ("frame shorter than its count", "3\n\nH 0 0 0\nH 0 0 0\n", XYZError, 1,
     "Frame has 2 atoms, expected 3", XYZError),
    ("count not a number", "H 0 0 0\n", XYZError, 1, "expected the number of atoms", XYZError),
    ("count followed by words", "1 extra words\n\nH 0 0 0\n", XYZError, 1,
     "expected the number of atoms, got '1 extra words'", XYZError),
    ("negative count", "-3\n\nH 0 0 0\n", XYZError, 1, "negative: -3", XYZError),
    ("count beyond 64 bits", "99999999999999999999\n\nH 0 0 0\n", XYZError, 1,
     "too large: 99999999999999999999", None),
    ("no comment line", "1\n", XYZError, 1, "ends before its comment line", None),
    ("no comment line after blank lines", "\n\n1\n\nH 0 0 0\n\n\n2\n", XYZError, 8,
     "ends before its comment line", None),
    ("integer beyond 32 bits", f"2\n{Q_INT}\nH 0 0 0 1\nH 0 0 0 2147483648\n", OverflowError, 4,
     "integer 2147483648 of property 'q' does not fit 32 bits", ASE_INT32_OVERFLOW),
    ("integer beyond 64 bits", f"1\n{Q_INT}\nH 0 0 0 -99999999999999999999\n", OverflowError, 3,
     "number too small to fit", OverflowError),
    ("malformed float", f"2\n{H2}\nH 0 0 0\nH x 0 0\n", ValueError, 4, 'cannot parse "x" as float',
     ValueError),
    ("malformed integer", f"1\n{Q_INT}\nH 0 0 0 1.5\n", ValueError, 3, 'cannot parse "1.5" as int',
     ValueError),
    ("short atom line", f"2\n{H2}\nH 0 0 0\nH 0 0\n", ValueError, 4, "ran out", ValueError),
    ("unknown elements", "3\n\nH 0 0 0\nQq 0 0 0\nXx 0 0 0\n", KeyError, 4,
     "unknown chemical symbol 'Qq'", KeyError),
    ("numeric species", "2\n\n1 0 0 0\n2 0 0 0\n", KeyError, 3, "unknown chemical symbol '1'",
     KeyError),
    ("malformed Lattice", f'1\nLattice="1 2 3" {H2}\nH 0 0 0\n', ValueError, 2,
     "9-long numerical vector", ValueError),
    ("unknown property type", "1\nProperties=species:S:1:pos:X:3\nH 0 0 0\n", ValueError, 2,
     "Unknown property type", ValueError),
    ("zero columns", "1\nProperties=species:S:1:pos:R:3:q:R:0\nH 0 0 0\n", ValueError, 2,
     "property 'q' has 0 columns", ValueError),
    ("negative columns", "1\nProperties=species:S:1:pos:R:3:q:R:-1\nH 0 0 0\n", ValueError, 2,
     "property 'q' has -1 columns", ValueError),
    ("fourth VEC line", "1\n\nH 0 0 0\nVEC1 1 0 0\nVEC2 0 1 0\nVEC3 0 0 1\n  VEC4 1 1 1\n",
     XYZError, 7, "more than 3 VEC lines", XYZError),
    ("VEC lines out of order", "1\n\nH 0 0 0\nVEC2 1 0 0\n", XYZError, 4, "expected VEC1, got VEC2",
     XYZError),
    ("VEC line of two numbers", "1\n\nH 0 0 0\n VEC1 1 0\n", ValueError, 4, "", ValueError),
]


@pytest.mark.parametrize("name, text, cls, line, fragment, ase_cls", READ_ERRORS,
                         ids=[row[0] for row in READ_ERRORS])
def test_read_errors_name_the_file_and_line(tmp_path, name, text, cls, line, fragment, ase_cls):
    path = tmp_path / "bad.xyz"
    path.write_text(text)
    with pytest.raises(XYZError) as err:
        bio.read(path, ":")
    assert isinstance(err.value, cls)
    assert str(err.value).startswith(f"{path}:{line}: "), str(err.value)
    assert fragment in str(err.value)
    if ase_cls is not None:  # the same class as ASE's own reader
        with pytest.raises(ase_cls):
            ase.io.read(path, ":", format="extxyz")


def test_other_errors_of_a_properties_parser_get_the_line_as_a_note():
    def parser(line):
        raise TypeError("not my kind of line")

    with pytest.raises(TypeError) as err:
        bio.read(io.StringIO(f"1\n{H2}\nH 0 0 0\n"), properties_parser=parser)
    assert err.value.__notes__ == ["while reading <stream>:2"]


def test_unknown_symbol_named_is_the_same_in_every_run(tmp_path):
    # the symbols were looked up in set order, which str hashing changes
    path = tmp_path / "types.xyz"
    path.write_text("4\n\n3 0 0 0\n1 0 0 0\n2 0 0 0\n1 0 0 0\n")
    script = ("import sys, brellix.io\n"
              "try: brellix.io.read(sys.argv[1])\n"
              "except KeyError as err: print(err)\n")
    seen = {run_python("-c", script, str(path), PYTHONHASHSEED=str(seed)).stdout
            for seed in range(4)}
    assert seen == {f"{path}:3: unknown chemical symbol '3'\n"}


@pytest.fixture
def three_frames(tmp_path):
    path = tmp_path / "three.xyz"
    ase.io.write(path, [molecule("H2"), molecule("H2O"), molecule("CH4")], format="extxyz")
    return path


INDICES = [0, 2, -1, -3, np.int64(1), np.int32(-2), np.uint8(0), "1", "-1", ":", "1:", "::2",
           "-2:", slice(None, None, -1), slice(-2, None), slice(np.int64(1), None)]


@pytest.mark.parametrize("index", INDICES, ids=repr)
def test_indices_select_what_ase_selects(three_frames, index):
    ours = bio.read(three_frames, index)
    theirs = ase.io.read(three_frames, index, format="extxyz")
    assert type(ours) is type(theirs)
    if isinstance(ours, list):
        assert [a.get_chemical_formula() for a in ours] == \
            [a.get_chemical_formula() for a in theirs]
    else:
        assert ours.get_chemical_formula() == theirs.get_chemical_formula()


OUT_OF_RANGE = [(bio.read, -100), (bio.read, -4), (bio.read, 3), (bio.read, np.int64(-4)),
                (lambda f, i: list(bio.iread(f, i)), -6), (lambda f, i: list(bio.iread(f, i)), 3),
                (lambda f, i: list(bio.read_extxyz(f, i)), -4)]


@pytest.mark.parametrize("reader, index", OUT_OF_RANGE)
def test_indices_out_of_range_raise(three_frames, reader, index):
    # (ASE's read raises StopIteration; its read_xyz raises IndexError)
    message = f"frame index {index} is out of range: the file has 3 frames"
    with pytest.raises(IndexError, match=message):
        reader(three_frames, index)


def test_index_of_another_type_raises(three_frames):
    with pytest.raises(TypeError):
        bio.read(three_frames, 1.0)


# Files that brellix reads differently from ASE, on purpose (README,
# "Differences from ASE"): what each gives, as frame count and the q column.
def summary(frames):
    return [(len(a), a.arrays["q"].tolist() if "q" in a.arrays else None) for a in frames]


DIFFERENCES = [
    ("blank line between frames", "1\n\nH 0 0 0\n\n1\n\nHe 0 0 0\n", [(1, None), (1, None)],
     [(1, None)]),
    ("leading blank line", "\n1\n\nH 0 0 0\n", [(1, None)], []),
    ("logical true", f"2\n{Q_BOOL}\nH 0 0 0 true\nH 0 0 0 TRUE\n", [(2, [True, True])],
     [(2, [False, False])]),
]


@pytest.mark.parametrize("name, text, ours, theirs", DIFFERENCES, ids=[r[0] for r in DIFFERENCES])
def test_deliberate_differences(name, text, ours, theirs):
    assert summary(bio.read(io.StringIO(text), ":")) == ours
    assert summary(ase.io.read(io.StringIO(text), ":", format="extxyz")) == theirs


REFUSED = [
    ("logical t", f"1\n{Q_BOOL}\nH 0 0 0 t\n", '"t"'),
    ("logical 1", f"1\n{Q_BOOL}\nH 0 0 0 1\n", '"1"'),
    ("logical X", f"1\n{Q_BOOL}\nH 0 0 0 X\n", '"X"'),
    ("underscores in an integer", f"1\n{Q_INT}\nH 0 0 0 1_000\n", '"1_000"'),
    ("underscores in a float", f"1\n{H2}\nH 0 1_0 0\n", '"1_0"'),
    ("no-break space between fields", f"1\n{H2}\nH\u00a00 0 0\n", "ran out"),
]


@pytest.mark.parametrize("name, text, fragment", REFUSED, ids=[r[0] for r in REFUSED])
def test_tokens_ase_reads_silently_are_refused(name, text, fragment):
    with pytest.raises(bio.XYZValueError, match=f"^<stream>:3: .*{fragment}"):
        bio.read(io.StringIO(text))
    ase.io.read(io.StringIO(text), format="extxyz")  # ASE reads them (t, 1, X as False)


VEC_CELL = """1
    Coordinates
    C         -7.28250        4.71303       -3.82016
      VEC1 1.0 0.1 1.1
    1

    C         -7.28250        4.71303       -3.82016
    VEC1 1.0 0.1 1.1
    """


@pytest.mark.parametrize("index", [0, 1])
def test_indented_vec_lines_are_cell_vectors(index):
    ours = bio.read(io.StringIO(VEC_CELL), index)
    theirs = ase.io.read(io.StringIO(VEC_CELL), index, format="extxyz")
    assert ours == theirs
    assert ours.pbc.tolist() == [True, False, False]
    assert ours.cell[0].tolist() == [1.0, 0.1, 1.1]


def test_stream_is_read_from_its_start_as_ase_does():
    buf = io.StringIO()
    ase.io.write(buf, [molecule("H2"), molecule("H2O")], format="extxyz")  # left at its end
    assert len(bio.read(buf, ":")) == len(ase.io.read(buf, ":", format="extxyz")) == 2
    assert len(list(bio.iread(buf))) == 2


def test_compressed_files_are_read_by_suffix(tmp_path):
    images = [bulk("Cu") * 2, molecule("H2O")]
    for suffix in ("gz", "bz2", "xz"):
        path = tmp_path / f"t.xyz.{suffix}"
        ase.io.write(path, images, format="extxyz")
        assert bio.read(path, ":") == ase.io.read(path, ":", format="extxyz") == images


@pytest.fixture
def patched():
    brellix.patch_ase()
    yield
    brellix.unpatch_ase()


def test_patched_functions_take_paths(tmp_path, patched):
    images = [bulk("Cu") * 2, molecule("H2O")]
    path = tmp_path / "p.xyz"
    ase.io.extxyz.write_xyz(str(path), images)
    ase.io.extxyz.write_xyz(tmp_path / "q.xyz", images[0])
    brellix.unpatch_ase()
    expected = io.StringIO()
    ase.io.extxyz.write_xyz(expected, images)
    brellix.patch_ase()
    assert path.read_text() == expected.getvalue()
    assert list(ase.io.extxyz.read_xyz(str(path), slice(None))) == images
    assert list(ase.io.extxyz.read_xyz(path)) == images[-1:]
    assert list(ase.io.extxyz.read_extxyz(tmp_path / "q.xyz", 0)) == images[:1]


def test_patched_iread_xyz(tmp_path, patched):
    assert ase.io.extxyz.iread_xyz is bio.iread_xyz
    images = [bulk("Cu") * (3, 2, 2), molecule("H2O"), bulk("Cu")]  # ASE's reads 1 of the 12
    path = tmp_path / "i.xyz"
    ase.io.write(path, images, format="extxyz")
    assert list(ase.io.extxyz.iread_xyz(path)) == images
    assert list(ase.io.extxyz.iread_xyz(path, "1:")) == images[1:]
    with open(path) as fd:
        first = fd.readline()
        for _ in range(int(first) + 1):
            fd.readline()
        # from the stream's position, as ASE's iread_xyz
        assert list(ase.io.extxyz.iread_xyz(fd)) == images[1:]
