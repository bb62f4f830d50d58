"""Reading extxyz files: ``read``, ``iread`` and ASE's ``read_xyz`` and
``iread_xyz`` interfaces, over the frame engine (``_frame_engine``). A path
ending in ``.gz``, ``.bz2`` or ``.xz`` is decompressed by that suffix, as
ASE does."""

from __future__ import annotations

import operator
import os
from collections.abc import Iterator

from . import _frame_engine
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


def _read_frames(fileobj, index, properties_parser, rewind: bool, n_threads=None) -> Iterator:
    """Frames of a path or a stream, read by the frame engine; a seekable
    stream is first rewound to its start when rewind is true (as ASE's
    read_xyz does)."""
    index = as_index(index)
    threads = thread_count(n_threads)
    name = name_of(fileobj)
    if isinstance(fileobj, (str, os.PathLike)):
        from ase.io.formats import open_with_compression

        with open_with_compression(name, "rb") as fd:
            yield from _frame_engine.read_frames(fd, name, index, properties_parser, threads)
        return
    if rewind and getattr(fileobj, "seekable", lambda: False)():
        fileobj.seek(0)
    yield from _frame_engine.read_frames(fileobj, name, index, properties_parser, threads)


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


def iread(filename, index=":", properties_parser=None, *, n_threads=None) -> Iterator:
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

    Yields
    ------
    ase.Atoms
    """
    yield from _read_frames(filename, index, properties_parser, rewind=True, n_threads=n_threads)


def read(filename, index=-1, properties_parser=None, *, n_threads=None):
    """Read an extended XYZ file like ``ase.io.read(filename, index, format="extxyz")``.

    The frames are found and parsed by the compiled frame engine, on
    ``n_threads`` threads (by default ``BRELLIX_NUM_THREADS``, else the cores
    this process may use); the result does not depend on the thread count.

    Returns
    -------
    ase.Atoms or list of ase.Atoms
        One frame for an integer index, a list for a slice.

    Raises
    ------
    IndexError
        For an integer index out of range.
    XYZError
        For a malformed file, naming the file and line.
    """
    index = as_index(index)
    frames = list(_read_frames(filename, index, properties_parser, rewind=True,
                               n_threads=n_threads))
    return frames if isinstance(index, slice) else frames[0]
