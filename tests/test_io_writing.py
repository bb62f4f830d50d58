"""brellix.io writing: ASE's keywords, arguments checked before any file is
opened, no file lost on an error, compression by suffix, and NaN spelled as
ASE spells it in float fields only."""

import bz2
import gzip
import io
import lzma
import os
import stat

import ase.io
import numpy as np
import pytest
from ase import Atoms
from ase.build import bulk, molecule

from brellix import _atomblock, io as bio

PRECIOUS = "precious content\n"


def frames():
    cu = bulk("Cu", "fcc", a=3.6) * (2, 2, 1)
    cu.arrays["spin"] = np.linspace(-1, 1, len(cu))
    return [cu, molecule("H2O"), Atoms("Au2", positions=[[0, 0, 0], [1, 1, 1]], cell=[3, 3, 3],
                                       pbc=[True, False, True])]


def ase_bytes(tmp_path, images, **kwargs):
    path = tmp_path / "ase-reference.xyz"
    if path.exists():
        path.unlink()
    ase.io.write(path, images, **{"format": "extxyz", **kwargs})
    return path.read_bytes()


KEYWORDS = [{}, {"format": "extxyz"}, {"parallel": False}, {"comment": "hello"},
            {"columns": ["symbols", "positions", "spin"]}, {"write_info": False},
            {"write_results": False}, {"plain": True}, {"vec_cell": True}]


@pytest.mark.parametrize("kwargs", KEYWORDS, ids=str)
def test_ase_keywords_write_ases_bytes(tmp_path, kwargs):
    images = frames()[:1] if "columns" in kwargs else frames()
    path = tmp_path / "ours.xyz"
    bio.write(path, images, **kwargs)
    assert path.read_bytes() == ase_bytes(tmp_path, images, **kwargs)


def test_append_adds_frames_as_ase_does(tmp_path):
    images = frames()
    ours, theirs = tmp_path / "ours.xyz", tmp_path / "theirs.xyz"
    for k, atoms in enumerate(images):
        bio.write(ours, atoms, append=k > 0)
        ase.io.write(theirs, atoms, format="extxyz", append=k > 0)
    assert ours.read_bytes() == theirs.read_bytes()
    bio.write(ours, images[:1], append=False)  # append=False replaces, as in ASE
    assert len(bio.read(ours, ":")) == 1


# Calls refused before any file is opened: the existing file stays as it
# was, whether it would have been replaced or appended to.
BAD_CALLS = [
    ("unknown keyword", {"bogus": 1}, TypeError),
    ("keyword of another format", {"format": "traj"}, ValueError),
    ("comment with a line break", {"comment": "a\nb"}, ValueError),
    ("comment not a str", {"comment": 5}, TypeError),
    ("columns as one str", {"columns": "symbols"}, TypeError),
    ("images a str", {"images": "Cu"}, TypeError),
    ("images with a non-Atoms", {"images": [molecule("H2"), 3]}, TypeError),
    ("images None", {"images": None}, TypeError),
]


@pytest.mark.parametrize("append", [False, True])
@pytest.mark.parametrize("name, kwargs, cls", BAD_CALLS, ids=[r[0] for r in BAD_CALLS])
def test_bad_calls_leave_the_file_alone(tmp_path, name, kwargs, cls, append):
    path = tmp_path / "traj.xyz"
    path.write_text(PRECIOUS)
    kwargs = dict(kwargs)
    images = kwargs.pop("images", frames())
    with pytest.raises(cls):
        bio.write(path, images, append=append, **kwargs)
    assert path.read_text() == PRECIOUS
    assert os.listdir(tmp_path) == ["traj.xyz"]


class Interrupted(BaseException):
    pass


def fails_in_second_frame(how):
    """Images and options whose second frame fails after the first is written."""
    good = frames()[0]
    if how == "missing array":
        return [good, molecule("H2O")], {"columns": ["symbols", "positions", "spin"]}

    def images():
        yield good
        raise Interrupted() if how == "interrupt" else bio.XYZError("bad input")

    return images(), {}


@pytest.mark.parametrize("suffix", ["", ".gz"])
@pytest.mark.parametrize("existing", [True, False])
@pytest.mark.parametrize("append", [False, True])
@pytest.mark.parametrize("how", ["missing array", "reader error", "interrupt"])
def test_failure_partway_loses_nothing(tmp_path, suffix, existing, append, how):
    path = tmp_path / f"traj.xyz{suffix}"
    if existing:
        bio.write(path, molecule("CH4"))
    before = path.read_bytes() if existing else None
    images, options = fails_in_second_frame(how)
    with pytest.raises((ValueError, OSError, Interrupted)):
        bio.write(path, images, append=append, **options)
    assert (path.read_bytes() if path.exists() else None) == before
    assert os.listdir(tmp_path) == ([path.name] if existing else [])
    if existing:
        assert len(bio.read(path, ":")) == 1


def test_stream_gets_whole_frames_only():
    buf = io.StringIO()
    images, options = fails_in_second_frame("missing array")
    with pytest.raises(ValueError):
        bio.write_extxyz(buf, images, **options)
    expected = io.StringIO()
    ase.io.write(expected, images[0], format="extxyz", **options)
    assert buf.getvalue() == expected.getvalue()


OPENERS = {"gz": gzip.open, "bz2": bz2.open, "xz": lzma.open}


@pytest.mark.parametrize("suffix", sorted(OPENERS))
def test_compression_by_suffix(tmp_path, suffix):
    images = frames()
    path = tmp_path / f"w.xyz.{suffix}"
    bio.write(path, images[:2])
    bio.write(path, images[2:], append=True)
    with OPENERS[suffix](path, "rt") as fd:
        assert fd.read().encode() == ase_bytes(tmp_path, images)
    assert ase.io.read(path, ":") == images
    assert bio.read(path, ":") == images


def test_gzip_header_names_the_file_not_the_temporary_one(tmp_path):
    path = tmp_path / "w.xyz.gz"
    bio.write(path, molecule("H2O"))
    header = path.read_bytes()
    assert header[3] & 0x08  # FNAME
    assert header[10:header.index(b"\0", 10)] == b"w.xyz"


def test_existing_file_keeps_its_mode_and_links(tmp_path):
    target = tmp_path / "target.xyz"
    target.write_text(PRECIOUS)
    target.chmod(0o640)
    link = tmp_path / "link.xyz"
    link.symlink_to(target.name)
    bio.write(link, molecule("H2O"))
    assert link.is_symlink() and stat.S_IMODE(target.stat().st_mode) == 0o640
    assert bio.read(target) == molecule("H2O")


def test_new_file_mode_follows_the_umask(tmp_path):
    old = os.umask(0o027)
    try:
        bio.write(tmp_path / "new.xyz", molecule("H2O"))
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp_path / "new.xyz").stat().st_mode) == 0o640


def test_special_files_are_written_in_place(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # so that writing does not wait
    try:
        bio.write(fifo, molecule("H2O"))
        received = os.read(reader, 1 << 16)
    finally:
        os.close(reader)
    assert stat.S_ISFIFO(fifo.lstat().st_mode)
    assert received == ase_bytes(tmp_path, molecule("H2O"))


def test_dash_is_standard_output(capsys):
    bio.write("-", molecule("H2O"))
    expected = io.StringIO()
    ase.io.write(expected, molecule("H2O"), format="extxyz")
    assert capsys.readouterr().out == expected.getvalue()


def test_filename_of_another_type_is_refused():
    with pytest.raises(TypeError, match="path or a text stream"):
        bio.write(42, molecule("H2O"))


def test_missing_folder_names_the_file(tmp_path):
    with pytest.raises(FileNotFoundError) as err:
        bio.write(tmp_path / "none" / "out.xyz", molecule("H2O"))
    assert err.value.filename == str(tmp_path / "none" / "out.xyz")


def labelled(label_values, positions):
    atoms = Atoms("H%d" % len(positions), positions=positions)
    atoms.arrays["label"] = np.array(label_values)
    return atoms


NAN = np.nan
# A NaN in a float field is written "nan", as ASE writes it; a str that
# reads "NaN" is not a float and stays as it is.
NAN_CASES = [
    ("label padded to NaN, first column",
     labelled(["             NaN", "b"], [[0, 0, NAN], [1, 2, 3]]),
     {"columns": ["label", "positions"]}),
    ("label NaN, first column", labelled(["NaN", "NaN"], [[NAN, 0, 0], [1, 2, 3]]),
     {"columns": ["label", "positions"]}),
    ("NaN in the first row", Atoms("H3", positions=[[NAN, 0, 0], [1, 2, 3], [4, 5, 6]]), {}),
    ("NaN in the middle row", Atoms("H3", positions=[[1, 2, 3], [0, -NAN, 0], [4, 5, 6]]), {}),
    ("NaN in the last row", Atoms("H3", positions=[[1, 2, 3], [4, 5, 6], [0, 0, NAN]]), {}),
    ("NaN in every row", Atoms("H2", positions=[[NAN, 1, 2], [3, NAN, NAN]]), {}),
    ("NaN beside infinities", Atoms("H2", positions=[[np.inf, NAN, -np.inf], [0, 0, 0]]), {}),
]


@pytest.mark.parametrize("name, atoms, kwargs", NAN_CASES, ids=[r[0] for r in NAN_CASES])
def test_nan_is_spelled_as_ase_spells_it(tmp_path, name, atoms, kwargs):
    path = tmp_path / "nan.xyz"
    bio.write(path, atoms, **kwargs)
    assert path.read_bytes() == ase_bytes(tmp_path, atoms, **kwargs)


def test_compiled_writer_keeps_writing_NaN():
    text = _atomblock.write_atoms_nx(np.zeros((1, 0), np.uint32), 2, np.array([[np.nan]]),
                                     np.zeros((1, 0), np.int64), np.zeros((1, 0), np.uint8), b"f")
    assert text.strip() == "NaN"
