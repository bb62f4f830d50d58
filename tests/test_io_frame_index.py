"""brellix.io.FrameIndex: built, saved, loaded back, detected stale and
rebuilt; reads through it against a sequential read for every kind of
selection; what splitting a file needs; files it indexes by count only."""

import gzip
import os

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
    saved = built.save()
    assert saved == str(data_file) + ".frames.npz" and os.path.exists(saved)
    loaded = bio.FrameIndex.load(data_file)
    assert np.array_equal(loaded.offsets, built.offsets) and loaded.fresh()
    elsewhere = tmp_path / "indices"
    elsewhere.mkdir()
    assert bio.FrameIndex.load(data_file, elsewhere).count == 40
    assert os.path.exists(elsewhere / "data.xyz.frames.npz")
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
