"""Edges users met, each against ASE where ASE has an answer: a trajectory
whose last frame is cut short, output names that name a folder, damaged
compressed files, integer indices out of range through ASE's read, long
tokens and lines in messages (and the memory a count line of megabytes
takes), a Properties string of many columns, and what durable=True flushes
to disk. (n_threads: test_neighborlist_threads.py.)"""

import bz2
import contextlib
import gzip
import io
import lzma
import os
import stat
import subprocess
import sys

import ase.io
import numpy as np
import pytest
from ase.build import bulk
from ase.io.extxyz import XYZError

import brellix
from bounded import run_bounded
from brellix import io as bio
from brellix.io.source import as_index
from cli_runner import child_env, run_cli
from token_quoting import long_token, quote_as_documented


def _frames():
    images = [bulk("Cu").repeat(4) for _ in range(20)]
    for seed, atoms in enumerate(images):
        atoms.rattle(0.1, seed=seed)
    return images


@pytest.fixture(scope="module")
def xyz_bytes():
    text = io.StringIO()
    ase.io.write(text, _frames(), format="extxyz")
    return text.getvalue().encode()


def formulas(result):
    return [a.get_chemical_formula() for a in result] if isinstance(result, list) else \
        result.get_chemical_formula()


# --- a trajectory whose last frame is cut short (a job killed while writing)

def _hundreds():
    """Two frames of 100 atoms, and a third cut after 50 of its atom lines."""
    text = io.StringIO()
    ase.io.write(text, [bulk("Cu", cubic=True).repeat((5, 5, 1))] * 3, format="extxyz")
    return "".join(text.getvalue().splitlines(keepends=True)[:2 * 102 + 52])


FRAMES_CUT = {
    "atom lines": "1\n\nH 0 0 0\n1\n\nH 1 1 1\n2\n\nH 2 2 2\n",
    "after the count line": "1\n\nH 0 0 0\n1\n\nH 1 1 1\n2\n",
    "inside the count line": "1\n\nH 0 0 0\n1\n\nH 1 1 1\n2",
    "after the comment line": "1\n\nH 0 0 0\n1\n\nH 1 1 1\n2\ncomment\n",
    "after a count the line reader reads": "0_1\n\nH 0 0 0\n1\n\nH 1 1 1\n2\n\nH 2 2 2\n",
    "100 atoms": _hundreds(),
}
CUT_INDICES = [-2, "-3:-1", "-2:", 0, 1, "1:2", ":2", -1, 2, ":", "1:", "::-1", 3, -4]


def _outcome(read):
    """Formulas read, or the class of the error."""
    try:
        return formulas(read())
    except Exception as err:
        return type(err)


@pytest.mark.parametrize("index", CUT_INDICES, ids=repr)
@pytest.mark.parametrize("case", FRAMES_CUT)
def test_a_frame_cut_short_counts_and_raises_only_when_selected(tmp_path, case, index):
    path = tmp_path / "cut.xyz"
    path.write_text(FRAMES_CUT[case])
    theirs = _outcome(lambda: ase.io.read(path, index, format="extxyz"))
    ours = _outcome(lambda: bio.read(path, index))
    # The same through a frame index, and as columns where the engine
    # delimits the frames.
    kept = bio.FrameIndex.build(path)
    assert len(kept) == 3
    assert _outcome(lambda: bio.read(path, index, frame_index=kept)) == ours
    if not case.startswith("after a count"):
        assert _outcome(lambda: list(bio.read_columns(path, index))) == \
            (ours if not isinstance(ours, str) else [ours])
    # An integer out of range: ASE 3.30 raises StopIteration, 3.28 wraps a
    # negative one round; brellix raises IndexError whatever ASE does.
    if isinstance(index, int) and not -3 <= index < 3:
        assert theirs is StopIteration or isinstance(theirs, str)
        assert ours is bio.FrameIndexOutOfRange
        with pytest.raises(IndexError, match="the file has 3 frames$"):
            bio.read(path, index)
    elif isinstance(theirs, type):  # the cut frame selected
        assert ours is XYZError, ours
        with pytest.raises(XYZError, match=rf"^{path}:\d+: (Frame has \d+ atoms, expected|"
                                           r"frame ends before its comment line)"):
            list(bio.iread(path, index))
    else:
        assert ours == theirs
        assert formulas(list(bio.iread(path, index))) == \
            (theirs if isinstance(theirs, list) else [theirs])


# --- output names that cannot be a file

# name written (relative to a folder holding the folder "dir"), the error
NOT_A_FILE = [("new/", IsADirectoryError), ("dir/", IsADirectoryError),
              ("dir", IsADirectoryError), ("dir/.", IsADirectoryError),
              ("dir/..", IsADirectoryError), ("new/.", FileNotFoundError),
              ("", FileNotFoundError)]


@pytest.mark.parametrize("name, error", NOT_A_FILE, ids=repr)
@pytest.mark.parametrize("append", [False, True])
def test_names_of_folders_are_refused_before_anything_is_written(tmp_path, monkeypatch, name,
                                                                  error, append):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "dir").mkdir()
    with pytest.raises(error):  # ASE's own, for the same name
        ase.io.write(name, bulk("Cu"), format="extxyz", append=append)
    with pytest.raises(error, match=f"'{name}'$" if name != "dir" else "dir'$"):
        bio.write(name, bulk("Cu"), append=append)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dir"]
    assert not any((tmp_path / "dir").iterdir())
    if not name:
        with pytest.raises(FileNotFoundError, match="The file name is empty"):
            bio.write(name, bulk("Cu"))


# --- damaged compressed files

COMPRESSORS = {"gz": lambda data: gzip.compress(data, mtime=0), "bz2": bz2.compress,
               "xz": lzma.compress}


def cut(data):
    return data[:len(data) // 2]


def flipped(data):  # 64 bytes in the middle of the stream changed
    middle = len(data) // 2
    return data[:middle] + bytes(b ^ 0x5A for b in data[middle:middle + 64]) + data[middle + 64:]


def not_compressed(data):
    return b"1\n\nH 0 0 0\n"


# suffix, damage, the class brellix raises (each the decompressor's own, or
# ASE's XYZError and it), whether ASE raises exactly one of its bases
DAMAGED = [("gz", cut, EOFError), ("bz2", cut, EOFError), ("xz", cut, EOFError),
           ("gz", flipped, (XYZError, gzip.BadGzipFile)), ("bz2", flipped, XYZError),
           ("xz", flipped, lzma.LZMAError),
           ("gz", not_compressed, (XYZError, gzip.BadGzipFile)), ("bz2", not_compressed, XYZError),
           ("xz", not_compressed, lzma.LZMAError)]


@pytest.mark.parametrize("suffix, damage, classes", DAMAGED,
                         ids=[f"{s}-{d.__name__}" for s, d, _ in DAMAGED])
def test_damaged_compressed_files_name_the_file(tmp_path, xyz_bytes, suffix, damage, classes):
    path = tmp_path / f"t.xyz.{suffix}"
    path.write_bytes(damage(COMPRESSORS[suffix](xyz_bytes)))
    with pytest.raises(Exception) as theirs:
        ase.io.read(path, ":", format="extxyz")
    for read in (lambda: bio.read(path, ":"), lambda: bio.read(path, -1),
                 lambda: list(bio.iread(path))):
        with pytest.raises(Exception) as ours:
            read()
        classes = classes if isinstance(classes, tuple) else (classes,)
        assert all(isinstance(ours.value, cls) for cls in classes), type(ours.value).__mro__
        assert str(ours.value).startswith(f"{path}: "), str(ours.value)
        # ASE raises one of these classes (or, where the damage decompressed
        # into lines, XYZError or a UnicodeDecodeError while parsing them)
        if not isinstance(theirs.value, (XYZError, UnicodeDecodeError)):
            assert isinstance(ours.value, type(theirs.value)), (theirs.value, ours.value)


def test_damage_past_the_first_block_says_how_far_the_file_was_read(tmp_path):
    atoms = bulk("Cu").repeat(30)
    path = tmp_path / "big.xyz.gz"
    ase.io.write(path, [atoms] * 12, format="extxyz")
    path.write_bytes(cut(path.read_bytes()))
    with pytest.raises(EOFError, match=rf"^{path}: .* \(after line \d+\)$"):
        bio.read(path, ":")


def test_other_errors_of_a_stream_keep_their_class_and_get_a_note():
    class Failing(io.RawIOBase):
        def readable(self):
            return True

        def readinto(self, buffer):
            raise OSError(5, "Input/output error")  # the system's: it has an errno

    with pytest.raises(OSError) as err:
        bio.read(io.BufferedReader(Failing()))
    assert not isinstance(err.value, XYZError)
    assert err.value.__notes__ == ["while reading <stream>:1"]


def test_convert_says_that_a_name_is_empty(tmp_path):
    path = tmp_path / "in.xyz"
    bio.write(path, bulk("Cu"))
    for args, label in (([str(path), ""], "output"), (["", str(path)], "input")):
        done = run_cli("convert", *args)
        assert (done.returncode, done.stdout) == (1, "")
        assert done.stderr == f"brellix: error: the {label} file name is empty\n"


# --- integer indices out of range through ASE's read and iread, patched

@pytest.fixture
def patched():
    brellix.patch_ase()
    yield
    brellix.unpatch_ase()


# how ase.io's functions are called (the file has 2 frames), the index
PATCHED_CALLS = [
    ("read", lambda p, i: ase.io.read(p, i, format="extxyz")),
    ("read by suffix", lambda p, i: ase.io.read(p, i)),
    ("read name@index", lambda p, i: ase.io.read(f"{p}@{i}")),
    ("read a stream", lambda p, i: ase.io.read(open(p), i, format="extxyz")),
    ("read brellix-extxyz", lambda p, i: ase.io.read(p, i, format="brellix-extxyz")),
    ("iread", lambda p, i: list(ase.io.iread(p, i, format="extxyz"))),
]


@pytest.mark.parametrize("index", [2, -3, "2", np.int64(5), 0, -1, "-2", "2:3", "1:", ":"],
                         ids=repr)
@pytest.mark.parametrize("name, call", PATCHED_CALLS, ids=[c[0] for c in PATCHED_CALLS])
def test_patched_ase_read_raises_index_error_out_of_range(tmp_path, name, call, index):
    path = tmp_path / "two.xyz"
    ase.io.write(path, [bulk("Cu"), bulk("Al")], format="extxyz")
    if name == "read name@index" and not isinstance(index, (int, np.integer, str)):
        return
    theirs = None  # ASE's read: StopIteration for an integer out of range; iread: []
    with contextlib.suppress(StopIteration):
        theirs = formulas(call(path, index))
    # Out of range for brellix: ASE 3.30 raises StopIteration (iread: no
    # frame), where 3.28 wraps a negative integer round.
    selected = as_index(index)
    out_of_range = not isinstance(selected, slice) and not -2 <= int(selected) < 2
    assert not out_of_range or theirs in (None, [], "Cu", "Al", ["Cu"], ["Al"])
    brellix.patch_ase()
    try:
        if out_of_range:
            # read: what ASE raises (StopIteration), an IndexError too;
            # iread, a generator: an IndexError only (a StopIteration would
            # come out of it as RuntimeError)
            expected = bio.FrameOutOfRange if name.startswith("read") else \
                bio.FrameIndexOutOfRange
            with pytest.raises(IndexError, match=f"^{path}: frame index {int(index)} is out of "
                                                 f"range: the file has 2 frames$") as err:
                call(path, index)
            assert type(err.value) is expected
            assert isinstance(err.value, StopIteration) == name.startswith("read")
        else:
            assert formulas(call(path, index)) == theirs
    finally:
        brellix.unpatch_ase()
    assert ase.io.read is ase.io.formats.read is brellix.io.reading._ASE_READ


def test_out_of_range_under_the_patch_is_caught_as_ase_code_catches_it(tmp_path, patched):
    path = tmp_path / "two.xyz"
    ase.io.write(path, [bulk("Cu"), bulk("Al")], format="extxyz")

    def frames_until_missing():  # code written against ASE's read
        k = 0
        while True:
            try:
                yield ase.io.read(path, k)
            except StopIteration:
                return
            k += 1

    assert formulas(list(frames_until_missing())) == ["Cu", "Al"]
    # a StopIteration out of map's function ends the map, as ASE's does
    assert formulas(list(map(lambda k: ase.io.read(path, k), range(5)))) == ["Cu", "Al"]
    brellix.unpatch_ase()
    assert formulas(list(map(lambda k: ase.io.read(path, k), range(5)))) == ["Cu", "Al"]
    assert formulas(list(frames_until_missing())) == ["Cu", "Al"]
    brellix.patch_ase()


@pytest.mark.parametrize("call", [
    lambda p: bio.read(p, 2), lambda p: next(bio.iread(p, -3)),
    lambda p: bio.read(p, 5, frame_index=bio.FrameIndex.build(p)),
    lambda p: list(bio.iread(p, 5, frame_index=bio.FrameIndex.build(p))),
    lambda p: bio.read_columns(p, 2), lambda p: bio.read_columns(p, -3),
    lambda p: bio.read_columns(p, 2, frame_index=bio.FrameIndex.build(p)),
    lambda p: list(bio.read_extxyz(open(p), 2)),
], ids=range(8))
def test_brellix_own_readers_raise_a_plain_index_error_even_inside_a_generator(tmp_path, call):
    path = tmp_path / "two.xyz"
    ase.io.write(path, [bulk("Cu"), bulk("Al")], format="extxyz")

    def inside():  # not turned into RuntimeError on its way out
        yield call(path)

    for run in (lambda: call(path), lambda: next(inside())):
        with pytest.raises(IndexError, match="is out of range: the file has 2 frames$") as err:
            run()
        assert type(err.value) is bio.FrameIndexOutOfRange
        assert not isinstance(err.value, StopIteration)


def test_patched_ase_read_leaves_other_formats_to_ase(tmp_path, patched):
    path = tmp_path / "plain.xyz"
    ase.io.write(path, bulk("Cu"), format="xyz")
    with pytest.raises(StopIteration):
        ase.io.read(path, 3, format="xyz")
    assert ase.io.read(path, 0, format="xyz").get_chemical_formula() == "Cu"


# --- long tokens and lines are quoted in part

LONG = 1000
ONES = "1" * 80
# file text, what the message quotes (each token or line cut at 80
# characters), whether ASE refuses the file too (None: ASE does not finish)
LONG_TOKENS = [
    (f"{'1' * LONG}\n\nH 0 0 0\n", f"too large: {ONES}... (cut at 80 of {LONG} characters)",
     None),
    (f"-{'1' * LONG}\n\nH 0 0 0\n", f"negative: -{ONES[1:]}... (cut at 80 of {LONG + 1} "
     f"characters)", True),
    (f"  {'1' * LONG} x \n\nH 0 0 0\n", f"got {ONES!r} (cut at 80 of {LONG + 2} characters)",
     True),
    (f"1\n\nH 0 {'x' * LONG} 0\n", f'cannot parse "{"x" * 80}" (cut at 80 of {LONG} characters)',
     True),
    (f"1\n\n{'Q' * LONG} 0 0 0\n", f"symbol {'Q' * 80!r} (cut at 80 of {LONG} characters)", True),
    (f"1\nProperties=species:S:1:pos:R:3:{'q' * LONG}:R:0\nH 0 0 0\n",
     f"property {'q' * 80!r} (cut at 80 of {LONG} characters) has 0 columns", True),
    (f"1\nProperties=species:S:1:pos:R:3:q:{'X' * LONG}:1\nH 0 0 0\n",  # ASE's own message
     f"Unknown property type: {'X' * 300}", True),
    (f"1\n\nH 0 0 0\nVEC{'1' * LONG} 1 0 0\n", f"got VEC{ONES[3:]}... (cut at 80 of {LONG + 3}",
     True),
]


@pytest.mark.parametrize("text, fragment, ase_refuses", LONG_TOKENS, ids=range(len(LONG_TOKENS)))
def test_long_tokens_and_lines_are_quoted_in_part(text, fragment, ase_refuses):
    with pytest.raises(XYZError) as err:
        bio.read(io.StringIO(text), ":")
    assert fragment in str(err.value)
    assert len(str(err.value)) < 500
    if ase_refuses:
        with pytest.raises((XYZError, ValueError, KeyError)):
            ase.io.read(io.StringIO(text), ":", format="extxyz")


FILE_TOKENS = [  # Properties type, first characters, kind and reason
    ("R", "1.5", "float: invalid float literal"),
    ("I", "12", "int: invalid digit found in string"),
    ("L", "True", "bool"),
]


@pytest.mark.parametrize("length", [81, 200, 5000])
@pytest.mark.parametrize("kind, head, tail", FILE_TOKENS)
def test_a_long_token_in_a_file_is_quoted_in_part_with_its_escapes(tmp_path, kind, head, tail,
                                                                   length):
    token = long_token(head, length)
    good = {"R": "0.5", "I": "3", "L": "F"}[kind]
    path = tmp_path / "long.xyz"
    path.write_text(f"2\nProperties=species:S:1:pos:R:3:q:{kind}:1\n"
                    f"H 0 0 0 {good}\nH 0 0 1 {token}\n")
    quote = quote_as_documented(token[:80])
    want = f"{path}:4: cannot parse {quote} (cut at 80 of {length} characters) as {tail}"
    with pytest.raises(XYZError) as err:
        bio.read(path)
    assert str(err.value) == want
    if length == 5000:  # the command line prints the same one line
        done = run_cli("neighbors", str(path), "--cutoff", "3")
        assert (done.returncode, done.stderr) == (1, f"brellix: error: {want}\n")


SANITIZED = bool(os.environ.get("BRELLIX_SANITIZED"))


@pytest.mark.skipif(SANITIZED, reason="address-space limits and ASan's shadow memory collide")
def test_a_count_line_of_20_mb_takes_little_memory(tmp_path):
    # ASE needs about twice the line in memory (its line, then the line
    # stripped); brellix read four times the file before
    size = 20_000_000
    path = tmp_path / "digits.xyz"
    path.write_text("1" * size + "\n\nH 0 0 0\n")
    messages = run_bounded(f"""
        import json, resource
        import brellix.io

        def address_space():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (address_space() + 4 * {size}, hard))
        messages = []
        for read in (lambda: brellix.io.read({str(path)!r}),
                     lambda: brellix.io.read({str(path)!r}, ":"),
                     lambda: list(brellix.io.iread({str(path)!r}, 0))):
            try:
                read()
            except brellix.io.XYZError as err:
                messages.append(str(err))
        print(json.dumps(messages))
    """)
    assert messages == [f"{path}:1: expected the number of atoms, got {'1' * 80!r} "
                        f"(cut at 80 of {size} characters)"] * 3
    done = run_cli("neighbors", str(path), "--cutoff", "3")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == f"brellix: error: {messages[0]}\n"


def test_a_properties_string_of_50_000_columns_is_read_in_linear_work(tmp_path):
    columns = 50_000
    path = tmp_path / "wide.xyz"
    properties = "species:S:1:pos:R:3:" + ":".join(f"c{k}:R:1" for k in range(columns))
    row = "H 0 0 0 " + " ".join(["1.5"] * columns)
    path.write_text(f"2\nProperties={properties}\n{row}\n{row}\n")
    # (planning the columns took 4 CPU seconds, comparing each name with
    # every name before it)
    got = run_bounded(f"""
        import json
        import brellix.io
        atoms = brellix.io.read({str(path)!r})
        print(json.dumps([len(atoms.arrays), float(atoms.arrays["c49999"].sum())]))
    """, cpu_seconds=3)
    assert got == [columns + 2, 3.0]


# --- durable: what reaches the disk before write returns

def _synced(monkeypatch):
    """The kinds ("file", "folder") of what os.fsync flushes from now on."""
    kinds = []
    real = os.fsync

    def fsync(fd):
        kinds.append("folder" if stat.S_ISDIR(os.fstat(fd).st_mode) else "file")
        real(fd)

    monkeypatch.setattr(os, "fsync", fsync)
    return kinds


def _to_open_file(path, **kwargs):
    with open(path, "w") as stream:
        bio.write_extxyz(stream, bulk("Cu"), **kwargs)


# how the frames are written (to a path that exists or not), what is synced
DURABLE = [
    ("new", lambda p, **kw: bio.write(p, bulk("Cu"), **kw), False, ["file", "folder"]),
    ("over", lambda p, **kw: bio.write(p, bulk("Cu"), **kw), True, ["file", "folder"]),
    ("append", lambda p, **kw: bio.write(p, bulk("Cu"), append=True, **kw), True, ["file"]),
    ("append new", lambda p, **kw: bio.write(p, bulk("Cu"), append=True, **kw), False,
     ["file", "folder"]),
    ("gz", lambda p, **kw: bio.write(f"{p}.gz", bulk("Cu"), **kw), False, ["file", "folder"]),
    ("write_extxyz", lambda p, **kw: bio.write_extxyz(p, bulk("Cu"), **kw), True,
     ["file", "folder"]),
    ("open file", _to_open_file, True, ["file"]),
    ("StringIO", lambda p, **kw: bio.write(io.StringIO(), bulk("Cu"), **kw), False, []),
]


@pytest.mark.parametrize("name, call, exists, synced", DURABLE, ids=[r[0] for r in DURABLE])
def test_durable_writes_flush_the_file_and_its_folder(tmp_path, monkeypatch, name, call, exists,
                                                      synced):
    for durable, want in ((False, []), (True, synced)):  # by default nothing is flushed
        path = tmp_path / f"{durable}.xyz"
        if exists:
            ase.io.write(path, bulk("Al"), format="extxyz")
        kinds = _synced(monkeypatch)
        call(str(path), durable=durable)
        assert kinds == want
        if name != "StringIO":  # the frame is there, whether flushed or not
            written = f"{path}.gz" if name == "gz" else path
            assert ase.io.read(written, ":", format="extxyz")[-1] == bulk("Cu")


def test_a_killed_writer_leaves_the_old_file(tmp_path):
    path = tmp_path / "keep.xyz"
    ase.io.write(path, [bulk("Al")] * 3, format="extxyz")
    old = path.read_bytes()
    child = subprocess.Popen([sys.executable, "-c", f"""
import sys, time
from ase.build import bulk
import brellix.io

def frames():
    yield bulk("Cu") * 4
    yield bulk("Cu") * 4  # the first frame is written before this one is asked for
    print("writing", flush=True)
    time.sleep(600)
    yield bulk("Cu")

brellix.io.write({str(path)!r}, frames())
"""], stdout=subprocess.PIPE, text=True, env=child_env())
    try:
        assert child.stdout.readline() == "writing\n"
        temp = [p for p in tmp_path.iterdir() if p.name.endswith(".tmp")]
        assert len(temp) == 1 and temp[0].stat().st_size > 0  # half of the new content
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
    assert path.read_bytes() == old


def test_convert_durable_writes_what_convert_writes(tmp_path):
    source = tmp_path / "in.xyz"
    ase.io.write(source, [bulk("Cu"), bulk("Al")], format="extxyz")
    for flags in ([], ["--durable"]):
        done = run_cli("convert", str(source), str(tmp_path / "out.xyz"), *flags)
        assert (done.returncode, done.stderr) == (0, "")
        assert (tmp_path / "out.xyz").read_bytes() == source.read_bytes()
