"""brellix.io.FrameIndex: built, saved, loaded back, detected stale and
rebuilt; reads through it against a sequential read for every kind of
selection; what splitting a file needs; files it indexes by count only."""

import gzip
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from brellix import io as bio
from frame_compare import same_atoms
from test_io_columns import column_frames


@pytest.fixture
def data_file(tmp_path):
    path = tmp_path / "data.xyz"
    bio.write(path, column_frames(9, 40))
    return path


INDICES = [0, 17, -1, -40, slice(None), slice(3, 30, 4), "5:9", slice(None, None, -3),
           slice(-12, -2), "38:90", slice(20, 10)]


@pytest.mark.parametrize("index", INDICES, ids=repr)
def test_reads_through_the_index_match_a_sequential_read(data_file, index):
    frame_index = bio.FrameIndex.build(data_file)
    want = bio.read(data_file, index)
    got = bio.read(data_file, index, frame_index=frame_index)
    if isinstance(want, list):
        assert len(got) == len(want)
        for a, b in zip(got, want):
            same_atoms(a, b)
        assert len(list(bio.iread(data_file, index, frame_index=frame_index))) == len(want)
        cols = bio.read_columns(data_file, index, frame_index=frame_index)
        assert len(cols) == len(want)
        for k, b in enumerate(want):
            same_atoms(cols[k], b)
    else:
        same_atoms(got, want)
    with pytest.raises(IndexError, match="has 40 frames"):
        bio.read(data_file, 40, frame_index=frame_index)


def test_offsets_lines_and_what_splitting_needs(data_file):
    frame_index = bio.FrameIndex.build(data_file)
    text = data_file.read_bytes()
    frames = bio.read(data_file, ":")
    assert len(frame_index) == 40 and frame_index.seekable
    assert np.array_equal(frame_index.natoms, [len(a) for a in frames])
    assert frame_index.offsets[0] == 0 and frame_index.offsets[-1] == len(text)
    lines = text.split(b"\n")
    for k, (offset, line) in enumerate(zip(frame_index.offsets[:-1], frame_index.lines)):
        assert text[offset:].split(b"\n")[0] == lines[line - 1] == str(len(frames[k])).encode()
    first, end = frame_index.byte_range(10, 20)
    (data_file.parent / "part.xyz").write_bytes(text[first:end])
    for a, b in zip(bio.read(data_file.parent / "part.xyz", ":"), frames[10:20]):
        same_atoms(a, b)
    parts = frame_index.partitions(7)
    assert parts[0] == (0, 7) and parts[-1] == (35, 40) and len(parts) == 6


def test_saved_loaded_and_a_stale_index_rebuilt(data_file, tmp_path):
    built = bio.FrameIndex.build(data_file)
    saved = built.save()  # into the folder of indices, not beside the data
    cache = os.path.join(os.environ["XDG_CACHE_HOME"], "brellix", "frame-index")
    assert os.path.dirname(saved) == cache and os.path.exists(saved)
    assert os.listdir(data_file.parent) == ["data.xyz"]
    loaded = bio.FrameIndex.load(data_file)
    assert np.array_equal(loaded.offsets, built.offsets) and loaded.fresh()
    elsewhere = tmp_path / "indices"
    elsewhere.mkdir()
    assert bio.FrameIndex.load(data_file, elsewhere).count == 40
    [name] = os.listdir(elsewhere)
    assert name.startswith("data.xyz.") and name.endswith(".frames.npz")
    # the file changes: the saved index is stale, and a read through it is
    # made with one built anew
    bio.write(data_file, column_frames(10, 12))
    os.utime(data_file, ns=(built.mtime_ns + 10**9, built.mtime_ns + 10**9))
    assert not built.fresh()
    assert bio.FrameIndex.load(data_file).count == 12
    same_atoms(bio.read(data_file, 11, frame_index=built), bio.read(data_file, 11))
    with pytest.raises(ValueError, match="is the index of"):
        bio.read(tmp_path / "other.xyz", 0, frame_index=built)


def test_files_indexed_by_count_only_and_compressed_files(data_file, tmp_path):
    text = data_file.read_bytes()
    crlf = tmp_path / "crlf.xyz"
    crlf.write_bytes(text.replace(b"\n", b"\r\n"))
    frame_index = bio.FrameIndex.build(crlf)
    assert len(frame_index) == 40 and not frame_index.seekable
    same_atoms(bio.read(crlf, 33, frame_index=frame_index), bio.read(data_file, 33))
    packed = tmp_path / "data.xyz.gz"
    packed.write_bytes(gzip.compress(text))
    frame_index = bio.FrameIndex.build(packed)
    assert frame_index.seekable and frame_index.offsets[-1] == len(text)
    same_atoms(bio.read(packed, 25, frame_index=frame_index), bio.read(data_file, 25))


# --- a stale index is never trusted ------------------------------------------------


def frame_text(natoms, note):
    lines = [str(natoms), f'Lattice="4 0 0 0 4 0 0 0 4" Properties=species:S:1:pos:R:3 '
                          f'note={note} pbc="T T T"']
    lines += [f"{'HCO'[a % 3]} {a * 1.25:.5f} {0.5 + a:.5f} {a % 2:.5f}" for a in range(natoms)]
    return "\n".join(lines) + "\n"


def file_text(frames, size=None):
    """Frames (natoms, note) as text; with `size`, the first note padded so
    that the text has exactly that many bytes."""
    text = "".join(frame_text(n, note) for n, note in frames)
    if size is not None:
        (n, note), rest = frames[0], frames[1:]
        text = file_text([(n, note + "x" * (size - len(text)))] + rest)
        assert len(text) == size
    return text


OLD = [(1, "a"), (2, "b"), (1, "c")]


def same_size_fewer_frames(path, old_stat):
    path.write_text(file_text([(2, "d"), (1, "e")], size=old_stat.st_size))
    os.utime(path, ns=(old_stat.st_atime_ns, old_stat.st_mtime_ns))  # touch -r, cp -p


def only_the_mtime(path, old_stat):
    os.utime(path, ns=(old_stat.st_atime_ns, old_stat.st_mtime_ns + 10**9))


def the_size(path, old_stat):
    with open(path, "a") as f:
        f.write(frame_text(3, "added"))


def frames_reordered(path, old_stat):
    path.write_text(file_text([OLD[1], OLD[0], OLD[2]]))
    os.utime(path, ns=(old_stat.st_atime_ns, old_stat.st_mtime_ns))


CHANGES = [same_size_fewer_frames, only_the_mtime, the_size, frames_reordered]


def same_frames(got, want):
    assert len(got) == len(want)
    for a, b in zip(got, want):
        same_atoms(a, b)


def reads_through(path, frame_index):
    """Every selection through the index equals a sequential read."""
    count = len(bio.read(path, ":"))
    same_frames(bio.read(path, ":", frame_index=frame_index), bio.read(path, ":"))
    same_frames(list(bio.read_columns(path, "1:", frame_index=frame_index)),
                bio.read(path, "1:"))
    for k in range(-count, count):
        same_atoms(bio.read(path, k, frame_index=frame_index), bio.read(path, k))
    with pytest.raises(IndexError, match=f"has {count} frame"):
        bio.read(path, count, frame_index=frame_index)


@pytest.mark.parametrize("change", CHANGES, ids=lambda f: f.__name__)
def test_a_stale_index_is_rebuilt_and_reads_match_a_sequential_read(tmp_path, change):
    path = tmp_path / "s.xyz"
    path.write_text(file_text(OLD))
    folder = tmp_path / "idx"
    folder.mkdir()
    old_text = path.read_bytes()
    old = bio.FrameIndex.build(path)
    old.save(folder)
    change(path, os.stat(path))
    content_changed = path.read_bytes() != old_text
    built = bio.FrameIndex.build(path)
    # the saved index is not loaded back: the one loaded is the file's own
    loaded = bio.FrameIndex.load(path, folder)
    assert (loaded.count, loaded.mtime_ns) == (built.count, built.mtime_ns)
    assert np.array_equal(loaded.offsets, built.offsets)
    assert not old.fresh()
    reads_through(path, old)
    # the bytes alone tell: with the file's size, times and inode copied
    # into the old index, its fingerprint still differs
    info = os.stat(path)
    old.size, old.mtime_ns, old.ctime_ns, old.inode = (info.st_size, info.st_mtime_ns,
                                                       info.st_ctime_ns, info.st_ino)
    assert old.fresh() == (not content_changed)


@pytest.mark.parametrize("k", [0, 1, -2, ":", "1:"])  # frame 2 did not move
def test_a_read_that_finds_no_frame_where_the_index_says_rebuilds_it(tmp_path, monkeypatch, k):
    # a stale index that passes the checks of fresh(): the read checks the
    # bounds of the frames it selects, says the index is stale, and reads
    # with one built anew
    path = tmp_path / "s.xyz"
    path.write_text(file_text(OLD))
    old = bio.FrameIndex.build(path)
    frames_reordered(path, os.stat(path))
    monkeypatch.setattr(bio.FrameIndex, "fresh", lambda self: True)
    with pytest.warns(RuntimeWarning, match=r"s\.xyz: the frame index is stale \(.*\); the "
                                            r"file is read with an index built anew"):
        got = bio.read(path, k, frame_index=old)
    want = bio.read(path, k)
    same_frames(*([got], [want]) if isinstance(k, int) else (got, want))
    with pytest.warns(RuntimeWarning, match="the frame index is stale"):
        cols = bio.read_columns(path, k, frame_index=old)
    same_frames(list(cols), [want] if isinstance(k, int) else want)


def test_files_of_one_name_in_two_folders_keep_their_own_indices(tmp_path):
    folder = tmp_path / "idx"
    folder.mkdir()
    runs = []
    for run, frames in (("run1", [(3, "a"), (3, "b")]), ("run2", [(2, "c"), (2, "d"), (2, "e")])):
        (tmp_path / run).mkdir()
        path = tmp_path / run / "traj.xyz"
        path.write_text(file_text(frames))
        runs.append(path)
    for _ in range(2):  # built and saved, then loaded back
        for path in runs:
            index = bio.FrameIndex.load(path, folder)
            assert np.array_equal(index.offsets, bio.FrameIndex.build(path).offsets)
            same_frames(bio.read(path, ":", frame_index=index), bio.read(path, ":"))
    assert len(os.listdir(folder)) == 2


def test_no_index_is_saved_for_a_pipe(tmp_path):
    cache = os.path.join(os.environ["XDG_CACHE_HOME"], "brellix", "frame-index")
    before = set(os.listdir(cache)) if os.path.isdir(cache) else set()
    text = file_text(OLD)
    fifo = tmp_path / "fifo.xyz"
    os.mkfifo(fifo)
    writer = threading.Thread(target=fifo.write_text, args=(text,), daemon=True)
    writer.start()
    index = bio.FrameIndex.load(fifo, tmp_path / "idx")
    writer.join(timeout=60)
    assert (len(index), index.seekable) == (3, False)
    assert sorted(os.listdir(tmp_path)) == ["fifo.xyz"]
    with pytest.raises(ValueError, match="not a regular file"):
        index.save(tmp_path)
    # /dev/stdin, a pipe here: indexed, saved nowhere (not into /dev)
    done = subprocess.run(
        [sys.executable, "-c", "from brellix.io import FrameIndex\n"
                               "i = FrameIndex.load('/dev/stdin'); print(len(i), i.seekable)"],
        input=text, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "3 False\n"), done.stderr
    assert not os.path.exists("/dev/stdin.frames.npz")
    after = set(os.listdir(cache)) if os.path.isdir(cache) else set()
    assert after == before


@pytest.mark.parametrize("bad, error", [(0, ValueError), (-3, ValueError), ("2", TypeError),
                                        (2.7, TypeError), (True, TypeError),
                                        (np.True_, TypeError)])
def test_partitions_want_a_whole_number_of_frames(data_file, bad, error):
    with pytest.raises(error, match="frames_per_partition"):
        bio.FrameIndex.build(data_file).partitions(bad)


def test_an_index_used_with_a_stream(data_file, tmp_path):
    index = bio.FrameIndex.build(data_file)
    with open(data_file) as stream:  # a stream open on the indexed file: read from it
        same_atoms(bio.read(stream, 7, frame_index=index), bio.read(data_file, 7))
    (tmp_path / "other.xyz").write_bytes(data_file.read_bytes())
    with open(tmp_path / "other.xyz") as stream:
        with pytest.raises(ValueError, match=r"the stream '.*other\.xyz' is not open on "
                                             r"that file"):
            bio.read(stream, 1, frame_index=index)


def test_reads_through_a_fresh_index_look_at_its_bytes_once(data_file, monkeypatch):
    """A data set reads frame after frame through one index: once the bytes
    have matched the fingerprint, a file of the same identity (size, times,
    inode) is not hashed again, and any write (it moves ctime) is seen."""
    from brellix.io import frame_index as frame_index_module

    hashed = []
    fingerprint = frame_index_module._fingerprint
    monkeypatch.setattr(frame_index_module, "_fingerprint",
                        lambda *args: hashed.append(1) or fingerprint(*args))
    index = bio.FrameIndex.load(data_file, data_file.parent / "idx")
    for k in range(len(index)):
        same_atoms(bio.read(data_file, k, frame_index=index), bio.read(data_file, k))
    assert len(hashed) <= 2  # the load's check (and the build's, when first saved)
    with open(data_file, "r+b") as f:  # same size, same bytes: only ctime moves
        f.write(f.read(1))
    assert not index.fresh()
