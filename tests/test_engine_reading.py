"""The whole-file reader against ASE's: random frames of every info and
property type, the comment-line grammar, block boundaries, thread counts,
random access, compressed files and streams, and malformed files."""

import bz2
import gzip
import io
import lzma

import ase.io
import numpy as np
import pytest
from ase import Atoms
from ase.calculators.singlepoint import SinglePointCalculator
from ase.constraints import FixAtoms, FixCartesian
from ase.data import chemical_symbols
from ase.io.extxyz import XYZError

from brellix import _extxyz, io as bio
from brellix.io import source as frame_source
from brellix.io.source import as_index
from frame_compare import same_atoms

INFO_VALUES = [
    "text", "two words", 'quo"te', "it's", "{braces}", "x=y", "ünïcode", "T", "1.5", "",
    True, False, 0, -7, 2**40, 1.5, -0.0, 1e-5, 1e16, 0.1, float("inf"), float("nan"),
    np.int64(3), np.float64(2.25), np.array([1, 2, 3]), np.array([0.5, -1.5]),
    np.array([True, False]), np.arange(9.0).reshape(3, 3), [1, 2], {"a": 1},
]


def random_frame(rng, k):
    n = int(rng.integers(0, 12)) if k % 5 else 0
    symbols = rng.choice(["H", "C", "O", "Cu", "Og", "X"], size=n).tolist()
    atoms = Atoms(symbols=symbols, positions=rng.normal(0, 5, (n, 3)))
    choice = k % 4
    if choice:
        atoms.cell = rng.normal(0, 4, (3, 3))
        atoms.pbc = [bool(b) for b in rng.integers(0, 2, 3)] if choice > 1 else True
    for j in rng.choice(len(INFO_VALUES), size=int(rng.integers(0, 5)), replace=False):
        atoms.info[f"key{j}"] = INFO_VALUES[j]
    if rng.random() < 0.5:
        atoms.arrays["tag_i"] = rng.integers(-5, 5, n).astype(np.int32)
    if rng.random() < 0.4:
        atoms.arrays["flag"] = rng.integers(0, 2, (n, 2)).astype(bool)
    if rng.random() < 0.3:
        atoms.arrays["label"] = np.array([f"s{v}" for v in range(n)], dtype=object)
    if rng.random() < 0.3:
        atoms.set_initial_charges(rng.normal(0, 1, n))
    if rng.random() < 0.3 and n:
        atoms.set_constraint(FixAtoms(indices=[0]))
    elif rng.random() < 0.2 and n:
        atoms.set_constraint([FixCartesian(a, mask=[True, False, a % 2 == 0]) for a in range(n)])
    if rng.random() < 0.6:
        results = {"energy": float(rng.normal()), "forces": rng.normal(0, 1, (n, 3))}
        if rng.random() < 0.5:
            results["stress"] = rng.normal(0, 1, 6)
        if rng.random() < 0.3:
            results["magmoms"] = rng.normal(0, 1, n)
            results["free_energy"] = float(rng.normal())
        if rng.random() < 0.3:
            results["charges"] = rng.normal(0, 1, n)  # written as "charge"
        atoms.calc = SinglePointCalculator(atoms, **results)
    return atoms


@pytest.fixture(scope="module")
def random_file(tmp_path_factory):
    rng = np.random.default_rng(12)
    path = tmp_path_factory.mktemp("frames") / "random.xyz"
    ase.io.write(path, [random_frame(rng, k) for k in range(120)], format="extxyz")
    return path


@pytest.fixture
def small_blocks(monkeypatch):
    """Blocks of 64 bytes: frames straddle every block boundary."""
    monkeypatch.setattr(frame_source, "_BLOCK", 64)


@pytest.mark.parametrize("n_threads", [1, 2, 3])
def test_random_frames_read_as_ase_reads_them(random_file, n_threads):
    theirs = ase.io.read(random_file, ":", format="extxyz")
    ours = bio.read(random_file, ":", n_threads=n_threads)
    assert len(ours) == len(theirs) == 120
    for k, (a, b) in enumerate(zip(ours, theirs)):
        same_atoms(a, b, f"frame {k}")


def test_frames_straddling_blocks(random_file, small_blocks):
    theirs = ase.io.read(random_file, ":", format="extxyz")
    for k, atoms in enumerate(bio.iread(random_file)):
        same_atoms(atoms, theirs[k], f"frame {k}")
    assert k == 119


def test_the_engine_parses_most_frames(random_file):
    """The frames above that the engine hands to the line reader are only
    those with values it leaves to ASE (unicode, JSON) and empty frames
    (ASE writes them with "species:R:1")."""
    data = random_file.read_bytes()
    table, consumed, _ = _extxyz.scan_frames(data, True, 1)
    assert consumed == len(data) and len(table) == 120
    results = _extxyz.parse_frames(data, table, chemical_symbols)
    comments = data.split(b"\n")
    for row, result in zip(table, results):
        comment = comments[row[1]]
        expected_slow = (b"_JSON" in comment or any(c >= 0x80 for c in comment)
                         or row[2] == 0)
        assert (result is None) == expected_slow, comment


INDICES = [0, 7, 119, -1, -2, -120, slice(None), slice(5, 40, 3), slice(-10, None),
           slice(None, None, -7), slice(100, None), slice(119, 500), "3:9"]


@pytest.mark.parametrize("index", INDICES, ids=repr)
def test_random_access_agrees_with_a_sequential_read(random_file, index, small_blocks):
    every = bio.read(random_file, ":")
    key = as_index(index)
    expected = every[key]
    got = bio.read(random_file, index)
    if isinstance(key, int):
        same_atoms(got, expected)
    else:
        assert len(got) == len(expected)
        for a, b in zip(got, expected):
            same_atoms(a, b)


# Comment lines and what ASE's key=value parser makes of them; each must
# give the same info, cell and pbc (fast: typed by the engine, else left to
# ASE's parser).
COMMENTS = [
    ('a=1 b=2.5 c=T d=F e="hello world" f={1 2 3} g=[1.5,2.5] h', True),
    ('Lattice="1 0 0 0 1 0 0 0 1" pbc="T F T"', True),
    ('Lattice="1 2 3 4 5 6 7 8 9.5"', True),
    ('virial="1 2 3 4 5 6 7 8 9"  stress="1 2 3 4 5 6 7 8 9" energy=-1.5 magmom=2', True),
    ("x=1e5 y=.5 z=5. w=-0 v=inf u=-nan t=NaN s=Infinity r=+5 q=007", True),
    ("a_b=c_d a=1_x", True),
    ('uid=123 UID=abc Uid="1 2"', True),
    ('a="x=y" b=1=2 c==3 d= 1 e =2 f = 3', True),
    ("a=\"esc\\\"aped\" b='single quoted' c={br ace} d=[a b] e=b\\ c f=\\", True),
    ('a=99999999999999999999 b="1 99999999999999999999"', True),
    ('a="T F T" b="True false" c="T 1" d=TRUE e=t', True),
    ('a="" b= k1 k2', True),
    ("a=1,2,3 b=1,,2 c=1\tb=2 \x1cd=1\x1c", True),
    ("a=1 a=2 b=3 a=4 comment only words here", True),
    ('Lattice="1 0 0 0 1 0 0 0 1" Lattice="2 0 0 0 2 0 0 0 2"', True),
    ("pbc=F", True),
    ("a=0x10 b=1e c=e5", True),
    ("a=1_000", False),
    ('a="unterminated', False),
    ("it's a comment", False),
    ("a={1 2", False),
    ('a=_JSON [1,2] b="_JSON {\\"x\\": 1}"', False),
    ("a=héllo", False),
    ("pbc=1", False),
]


@pytest.mark.parametrize("comment, fast", COMMENTS, ids=[c for c, _ in COMMENTS])
def test_comment_lines_read_as_ase_reads_them(comment, fast):
    text = f"1\n{comment}\nH 0 0 0\n"
    data = text.encode()
    result = _extxyz.parse_frames(data, _extxyz.scan_frames(data, True, 1)[0],
                                  chemical_symbols)[0]
    assert (result is not None) == fast
    same_atoms(bio.read(io.StringIO(text)), ase.io.read(io.StringIO(text), format="extxyz"))


def test_random_comment_lines_type_as_ases_parser_types_them():
    """Lines from the characters that steer ASE's key=value loop: whatever
    the engine types itself is exactly what key_val_str_to_dict gives."""
    from ase.io.extxyz import key_val_str_to_dict

    from frame_compare import same_dict

    rng = np.random.default_rng(7)
    pieces = ["a", "b", "uid", "1", "-2", "0.5", "1e3", "inf", "nan", "T", "F", "true", "x",
              "=", "==", " ", "  ", "\t", "\x1c", ",", '"', "'", "{", "}", "[", "]", "\\",
              "_", "1_0", "_JSON ", "stress", "virial", "1 2 3 4 5 6 7 8 9"]
    typed = 0
    for _ in range(3000):
        line = "".join(rng.choice(pieces, size=int(rng.integers(1, 12))))
        data = f"1\n{line}\nH 0 0 0\n".encode()
        result = _extxyz.parse_frames(data, _extxyz.scan_frames(data, True, 1)[0],
                                      chemical_symbols)[0]
        if result is None:
            continue
        typed += 1
        stripped = line.strip()
        expected = key_val_str_to_dict(stripped) if stripped else {}
        same_dict(result[0], expected, repr(line))
    assert typed > 1000


def test_line_ends_and_separators_do_not_change_frames(random_file):
    plain = random_file.read_bytes()
    expected = bio.read(io.BytesIO(plain), ":")
    for variant in (plain.replace(b"\n", b"\r\n"), plain.replace(b"\n", b"\r"),
                    b"\n\n" + plain.replace(b"\nH ", b"\nH\t")):
        got = bio.read(io.BytesIO(variant), ":")
        for a, b in zip(got, expected, strict=True):
            same_atoms(a, b)


@pytest.mark.parametrize("suffix, opener", [("gz", gzip.open), ("bz2", bz2.open),
                                            ("xz", lzma.open)])
def test_compressed_files_and_open_streams(tmp_path, random_file, suffix, opener):
    expected = bio.read(random_file, ":")
    path = tmp_path / f"random.xyz.{suffix}"
    with opener(path, "wb") as fd:
        fd.write(random_file.read_bytes())
    for source in (path, opener(path, "rb"), opener(path, "rt")):
        got = bio.read(source, ":")
        for a, b in zip(got, expected, strict=True):
            same_atoms(a, b)


def test_an_empty_file_has_no_frames(tmp_path):
    path = tmp_path / "empty.xyz"
    path.write_bytes(b"")
    assert bio.read(path, ":") == []
    with pytest.raises(IndexError, match="the file has 0 frames"):
        bio.read(path)


# Malformed files: the error class, the line named and a fragment of the message.
MALFORMED = [
    ("truncated last frame", b"1\n\nH 0 0 0\n3\n\nH 0 0 0\n", XYZError, 4, "Frame has 1 atoms"),
    ("count smaller than the frame", b"1\n\nH 0 0 0\nH 0 0 0\n", XYZError, 4,
     "expected the number of atoms"),
    ("not UTF-8 in an atom line", b"1\n\nH 0 \xff 0\n", bio.XYZValueError, 3, "not UTF-8"),
    ("not UTF-8 in the comment", b"1\na=\xc3\n\nH 0 0 0\n", bio.XYZValueError, 2, "not UTF-8"),
    ("wrong column count", b"1\nProperties=species:S:1:pos:R:3:q:R:1\nH 0 0 0\n",
     bio.XYZValueError, 3, "ran out"),
    ("non-numeric token", b"2\n\nH 0 0 0\nH 0 zero 0\n", bio.XYZValueError, 4,
     'cannot parse "zero" as float'),
    ("unknown property type", b"1\nProperties=species:S:1:pos:Q:3\nH 0 0 0\n",
     bio.XYZValueError, 2, "Unknown property type"),
    ("text in a calculated column",
     b"1\nProperties=species:S:1:pos:R:3:forces:S:3\nH 0 0 0 a b c\n",
     bio.XYZValueError, 1, "could not convert string to float"),
    ("text as a calculated value", b'1\ndipole="a b c"\nH 0 0 0\n', bio.XYZValueError, 1,
     "could not convert string to float"),
    ("repeated property name", b"1\nProperties=species:S:1:pos:R:3:pos:R:3\nH 0 0 0 1 1 1\n",
     bio.XYZValueError, 2, "more than once"),
]


@pytest.mark.parametrize("name, data, cls, line, fragment", MALFORMED,
                         ids=[m[0] for m in MALFORMED])
def test_malformed_files_name_the_line(tmp_path, name, data, cls, line, fragment):
    path = tmp_path / "bad.xyz"
    path.write_bytes(data)
    with pytest.raises(cls) as err:
        bio.read(path, ":")
    assert str(err.value).startswith(f"{path}:{line}: ") and fragment in str(err.value), err.value


def test_a_ten_megabyte_line(tmp_path):
    path = tmp_path / "long.xyz"
    path.write_bytes(b"1\nnote=" + b"x" * 10_000_000 + b"\nH 0 0 0\n")
    atoms = bio.read(path)
    assert len(atoms.info["note"]) == 10_000_000
    path.write_bytes(b"1\n\nH 0 0 " + b"1" * 10_000_000 + b"\n")
    assert bio.read(path).positions[0, 2] == float("1" * 10_000_000)


def test_a_file_cut_short_while_it_is_read(tmp_path, small_blocks):
    path = tmp_path / "shrinking.xyz"
    ase.io.write(path, [Atoms("H2", positions=[[0, 0, 0], [0, 0, k]]) for k in range(50)],
                 format="extxyz")
    frames = bio.iread(path)
    next(frames)
    with open(path, "r+b") as fd:
        fd.truncate(path.stat().st_size // 2)
    with pytest.raises(XYZError):
        for _ in frames:
            pass


def test_atoms_are_assembled_directly_on_this_ase():
    """The direct assembly matched ASE's constructors (otherwise reading
    still works, through the constructors, but slower)."""
    from brellix.io import atoms_assembly as _atoms_assembly

    assert _atoms_assembly._ase()["direct"]
