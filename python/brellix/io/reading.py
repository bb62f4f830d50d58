"""Reading extxyz files: ``read``, ``iread`` and ASE's ``read_xyz`` and
``iread_xyz`` interfaces, over the frame engine (``frame_engine``). A path
ending in ``.gz``, ``.bz2`` or ``.xz`` is decompressed by that suffix, as
ASE does. Also ``ase.io.read`` and ``ase.io.iread`` as ``patch_ase()``
installs them, handing an integer index to this reader as an integer."""

from __future__ import annotations

import contextlib
import functools
import sys
from collections.abc import Iterator
from pathlib import PurePath

import ase.io.formats as ase_formats

from ..arguments import thread_count
from .errors import FrameIndexOutOfRange, FrameOutOfRange
from .frame_engine import read_frames
from .frame_index import checked_index, indexed_frames
from .source import as_index, name_of, open_file


def _read_frames(fileobj, index, properties_parser, rewind: bool, n_threads=None,
                 frame_index=None) -> Iterator:
    """Frames of a path or a stream, read by the frame engine; a seekable
    stream is first rewound to its start when rewind is true (as ASE's
    read_xyz does). With a frame index, only the selected frames' bytes."""
    index = as_index(index)
    threads = thread_count(n_threads)
    name = name_of(fileobj)
    if frame_index is not None:
        frame_index = checked_index(frame_index, fileobj, index)
        if frame_index.seekable:
            yield from _indexed_frames(frame_index, index, properties_parser, threads)
            return
    with open_file(fileobj, rewind) as stream:
        yield from read_frames(stream, name, index, properties_parser, threads)


def _indexed_frames(frame_index, index, properties_parser, threads) -> Iterator:
    """The selected frames, read from their own bytes."""
    plan = indexed_frames(frame_index, index)
    if plan is None:
        return
    open_stream, frames, line, backward, _ = plan
    with open_stream() as window:
        relative = slice(frames.start, frames.stop, frames.step)
        found = read_frames(window, frame_index.path, relative, properties_parser, threads, line)
        if not backward:
            yield from found
        else:
            yield from list(found)[::-1]


def read_extxyz(fileobj, index=-1, properties_parser=None):
    """Read frames of an extended XYZ file (ASE's ``read_xyz`` interface).

    Parameters
    ----------
    fileobj : str, path or file-like
        A path (``.gz``, ``.bz2``, ``.xz`` decompressed by suffix) or an open
        text stream, read from its start if it is seekable, as ASE does.
    index : int, slice or str
        Frame selection, as in ``ase.io.read``; an integer out of range
        raises ``IndexError``.
    properties_parser : callable, optional
        Parser of the comment line (ASE's ``key_val_str_to_dict`` by default).

    Yields
    ------
    ase.Atoms
        The selected frames.
    """
    yield from _read_frames(fileobj, index, properties_parser, rewind=True)


def iread_xyz(fileobj, index=None, properties_parser=None):
    """ASE's ``iread_xyz`` interface: frames from the stream's current
    position (not rewound, as in ASE), all of them by default.

    Parameters and errors are those of ``read_extxyz``.
    """
    yield from _read_frames(fileobj, ":" if index is None else index, properties_parser,
                            rewind=False)


def iread(filename, index=":", properties_parser=None, *, n_threads=None,
          frame_index=None) -> Iterator:
    """Yield frames one at a time; memory stays bounded by one block of the
    file (4 MB, or the largest frame) and its frames (by -index frames for
    a negative integer index).

    Parameters
    ----------
    filename : str, path or file-like
        The file to read (see ``read_extxyz``).
    index : int, slice or str
        Frame selection, as in ``ase.io.iread`` (default: all frames). An
        integer out of range raises ``IndexError``.
    n_threads : int, optional
        Threads that parse the frames of a block, an int from 1 to 4096
        (a str, float or bool raises ``TypeError``): by default
        ``BRELLIX_NUM_THREADS``, else the cores this process may use.
    frame_index : FrameIndex, optional
        The file's index (``FrameIndex.load(filename)``): only the selected
        frames' bytes are read. A stale index is rebuilt, never trusted.

    Yields
    ------
    ase.Atoms
    """
    yield from _read_frames(filename, index, properties_parser, rewind=True, n_threads=n_threads,
                            frame_index=frame_index)


def read(filename, index=-1, properties_parser=None, *, n_threads=None, frame_index=None):
    """Read an extended XYZ file like ``ase.io.read(filename, index, format="extxyz")``.

    The frames are found and parsed by the compiled frame engine, on
    ``n_threads`` threads (by default ``BRELLIX_NUM_THREADS``, else the cores
    this process may use); the result does not depend on the thread count.
    With ``frame_index`` (a ``FrameIndex`` of the file), only the selected
    frames' bytes are read.

    Returns
    -------
    ase.Atoms or list of ase.Atoms
        One frame for an integer index, a list for a slice.

    Raises
    ------
    IndexError
        For an integer index out of range.
    XYZError
        For a malformed file, naming the file and line. A last frame the
        file ends inside counts as a frame, as in ASE, and raises only when
        it is selected: ``read(path, -2)`` gives the last whole frame.
    """
    index = as_index(index)
    frames = list(_read_frames(filename, index, properties_parser, rewind=True,
                               n_threads=n_threads, frame_index=frame_index))
    return frames if isinstance(index, slice) else frames[0]


# ASE's own read and iread, as they were before any patch_ase().
_ASE_READ, _ASE_IREAD = ase_formats.read, ase_formats.iread


def _reads_with_us(io) -> bool:
    """Whether ASE reads the format `io` with read_extxyz (extxyz under
    patch_ase(), brellix-extxyz always)."""
    return getattr(io.module, "read_" + io.name.replace("-", "_"), None) is read_extxyz


@functools.wraps(_ASE_READ)
def ase_read(filename, index=None, format=None, parallel=True, do_not_split_by_at_sign=False,
             **kwargs):
    # ASE's read turns an integer index into a one-frame slice, and raises
    # StopIteration when the slice is empty; read_extxyz takes the integer
    # itself and names the file and its frame count, raised here as
    # FrameOutOfRange, both IndexError and ASE's StopIteration (not inside
    # the generators, where a StopIteration would become RuntimeError).
    # ASE's first steps, once (the original below is told they are done):
    if isinstance(filename, PurePath):
        filename = str(filename)
    if filename == "-":
        filename = sys.stdin
    if isinstance(index, str):
        with contextlib.suppress(ValueError):
            index = ase_formats.string2index(index)
    filename, index = ase_formats.parse_filename(filename, index, do_not_split_by_at_sign)
    if index is None:
        index = -1
    format = format or ase_formats.filetype(filename, read=isinstance(filename, str))
    io = ase_formats.get_ioformat(format)
    if not isinstance(index, (slice, str)) and _reads_with_us(io):
        try:
            return next(ase_formats._iread(filename, index, format, io, parallel=parallel,
                                           **kwargs))
        except FrameIndexOutOfRange as err:
            raise FrameOutOfRange(*err.args) from None
    return _ASE_READ(filename, index, format, parallel, True, **kwargs)


@functools.wraps(_ASE_IREAD)
def ase_iread(filename, index=None, format=None, parallel=True, do_not_split_by_at_sign=False,
              **kwargs):
    # As ase_read: an integer index out of range raises IndexError, where
    # ASE's iread yields nothing.
    if isinstance(filename, PurePath):
        filename = str(filename)
    if isinstance(index, str):
        index = ase_formats.string2index(index)
    filename, index = ase_formats.parse_filename(filename, index, do_not_split_by_at_sign)
    if index is None or index == ":":
        index = slice(None, None, None)
    format = format or ase_formats.filetype(filename, read=isinstance(filename, str))
    io = ase_formats.get_ioformat(format)
    if not isinstance(index, (slice, str)) and _reads_with_us(io):
        yield from ase_formats._iread(filename, index, format, io, parallel=parallel, **kwargs)
        return
    yield from _ASE_IREAD(filename, index, format, parallel, True, **kwargs)
