"""Reading extxyz files: ``read``, ``iread`` and ASE's ``read_xyz`` and
``iread_xyz`` interfaces, over the frame engine (``_frame_engine``). A path
ending in ``.gz``, ``.bz2`` or ``.xz`` is decompressed by that suffix, as
ASE does. Also ``ase.io.read`` and ``ase.io.iread`` as ``patch_ase()``
installs them, handing an integer index to this reader as an integer."""

from __future__ import annotations

import contextlib
import functools
import operator
import os
import sys
from collections.abc import Iterator
from pathlib import PurePath

import ase.io.formats as ase_formats

from . import _frame_engine
from ._errors import FrameIndexOutOfRange, FrameOutOfRange, out_of_range
from ._frame_index import FrameIndex, open_frames
from ._threads import thread_count


def as_index(index):
    """index as a slice or an int (ASE's index strings, NumPy integers)."""
    if index is None:
        return -1
    if isinstance(index, str):
        from ase.io.formats import string2index

        index = string2index(index)
    if isinstance(index, slice):
        return index
    try:
        return operator.index(index)
    except TypeError:
        raise TypeError(f"frame index must be an int, a slice or a str, "
                        f"not {type(index).__name__}") from None


def name_of(fileobj) -> str:
    if isinstance(fileobj, (str, os.PathLike)):
        return os.fspath(fileobj)
    name = getattr(fileobj, "name", None)
    return name if isinstance(name, str) else "<stream>"


def _read_frames(fileobj, index, properties_parser, rewind: bool, n_threads=None,
                 frame_index=None) -> Iterator:
    """Frames of a path or a stream, read by the frame engine; a seekable
    stream is first rewound to its start when rewind is true (as ASE's
    read_xyz does). With a frame index, only the selected frames' bytes."""
    index = as_index(index)
    threads = thread_count(n_threads)
    name = name_of(fileobj)
    if frame_index is not None:
        frame_index = checked_index(frame_index, fileobj)
        if frame_index.seekable:
            yield from _indexed_frames(frame_index, index, properties_parser, threads)
            return
    if isinstance(fileobj, (str, os.PathLike)):
        from ase.io.formats import open_with_compression

        with open_with_compression(name, "rb") as fd:
            yield from _frame_engine.read_frames(fd, name, index, properties_parser, threads)
        return
    if rewind and getattr(fileobj, "seekable", lambda: False)():
        fileobj.seek(0)
    yield from _frame_engine.read_frames(fileobj, name, index, properties_parser, threads)


def checked_index(frame_index, fileobj):
    """The frame index for reading `fileobj` (a path it was built for):
    rebuilt when stale."""
    if not isinstance(frame_index, FrameIndex):
        raise TypeError(f"frame_index must be a FrameIndex, not {type(frame_index).__name__}")
    if not isinstance(fileobj, (str, os.PathLike)) or \
            os.path.realpath(fileobj) != os.path.realpath(frame_index.path):
        raise ValueError(f"frame_index is the index of {frame_index.path!r}, not of "
                         f"{name_of(fileobj)!r}")
    return frame_index.current()


def selected_frames(frame_index, index):
    """The frame numbers an index selects (a range), or FrameIndexOutOfRange."""
    count = len(frame_index)
    if isinstance(index, int):
        try:
            k = range(count)[index]
        except IndexError:
            raise out_of_range(frame_index.path, index, count) from None
        return range(k, k + 1)
    return range(count)[index]


def _indexed_frames(frame_index, index, properties_parser, threads) -> Iterator:
    """The selected frames, read from their own bytes."""
    wanted = selected_frames(frame_index, index)
    if not len(wanted):
        return
    ascending = wanted if wanted.step > 0 else wanted[::-1]
    first = ascending[0]
    window, stream, line = open_frames(frame_index, first, ascending[-1] + 1)
    with stream, window:
        relative = slice(0, ascending[-1] - first + 1, ascending.step)
        frames = _frame_engine.read_frames(window, frame_index.path, relative, properties_parser,
                                           threads, line)
        if wanted.step > 0:
            yield from frames
        else:
            yield from list(frames)[::-1]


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
