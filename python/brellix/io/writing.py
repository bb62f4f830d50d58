"""Writing extxyz files: ``write`` and ASE's ``write_xyz`` interface.

Frames are formatted whole (count, comment and atom lines) by the compiled
writer, ``_extxyz.format_frames``, a few MB at a time on ``n_threads``
threads (``_frame_items`` describes them); frames it cannot express go
through ASE's own steps (``_frame_text``). A path is written by
``_file_output``'s rules, an open stream frame by frame, each frame whole
or not at all. Every argument is checked before a file is opened.
"""

from __future__ import annotations

import codecs
import os
import stat
import sys
from concurrent.futures import ThreadPoolExecutor

import ase.io.extxyz as ase_extxyz
from ase.parallel import parallel_function

from .._extxyz import format_frames
from ..arguments import thread_count
from .columns import FrameColumns
from .file_output import checked_path, output_file
from .frame_items import frame_item
from .frame_text import frame_pieces

_WRITE_DEFAULTS = {"comment": "", "columns": None, "write_info": True, "write_results": True,
                   "plain": False, "vec_cell": False}


def _checked_options(options: dict) -> dict:
    """The write options, checked as far as they can be without a frame."""
    comment, columns = options["comment"], options["columns"]
    if not isinstance(comment, str):
        raise TypeError(f"comment must be a str, not {type(comment).__name__}")
    if comment:
        ase_extxyz.validate_comment_line(comment)
    if columns is not None:
        if isinstance(columns, str) or not all(isinstance(c, str) for c in columns):
            raise TypeError("columns must be a list of array names")
        options = {**options, "columns": list(columns)}
    return options


def _checked_images(images):
    """images as an iterable of Atoms; a list or tuple is checked item by item."""
    if hasattr(images, "get_positions"):
        return [images]
    if isinstance(images, FrameColumns):  # new Atoms, one a frame, none changed later
        return FreshFrames(images)
    if isinstance(images, (str, bytes)) or not hasattr(images, "__iter__"):
        raise TypeError(f"images must be an Atoms or an iterable of Atoms, "
                        f"not {type(images).__name__}")
    if isinstance(images, (list, tuple)):
        for k, atoms in enumerate(images):
            if not hasattr(atoms, "get_positions"):
                raise TypeError(f"images[{k}] is a {type(atoms).__name__}, not an Atoms")
    return images


# Atom lines in one format_frames call, and frames: a few MB of text.
_BATCH_ROWS = 1 << 16


_BATCH_FRAMES = 4096


class FreshFrames:
    """Frames from an iterable that hands out a new Atoms each time and
    never changes one it has handed out (as ``iread`` does): ``write``
    batches them as it batches a list, without holding them all."""

    def __init__(self, frames):
        self.frames = frames

    def __iter__(self):
        return iter(self.frames)


def _frame_batches(images, options):
    """The frames in batches of a few MB of text, each a pair (items,
    frames) for _format_batch. On a failing frame (or iterator), the batch
    of the frames before it comes first, then the error. Only a list or
    tuple is batched: another iterable may hand out one Atoms changed in
    place between frames (as a simulation loop does), so each of its
    frames is a batch, written before the next is asked for."""
    items: list = []
    frames: list = []
    rows = 0
    batched = isinstance(images, (list, tuple, FreshFrames))
    max_rows, max_frames = (_BATCH_ROWS, _BATCH_FRAMES) if batched else (0, 1)
    iterator = iter(images)
    while True:
        try:
            atoms = next(iterator)
            item = frame_item(atoms, options)
            if item is None:
                item = "".join(frame_pieces(atoms, **options))
        except StopIteration:
            break
        except BaseException:
            if items:
                yield items, frames
            raise
        items.append(item)
        frames.append(atoms)
        rows += len(atoms)
        if rows >= max_rows or len(items) >= max_frames:
            yield items, frames
            items, frames, rows = [], [], 0
    if items:
        yield items, frames


def _format_batch(batch, options, n_threads):
    """A batch's UTF-8 text, as the uint8 arrays format_frames returns."""
    items, frames = batch

    def fallback(k):
        return "".join(frame_pieces(frames[k], **options))

    return format_frames(items, n_threads, fallback)


def _write_batches(write, images, options, n_threads) -> None:
    """write(pieces) for every batch of frames. With more than one thread,
    a helper thread formats and writes batch k while this one prepares
    batch k + 1 (the formatting and the writing release the interpreter
    lock); batches are still written in order, and a failure stops the
    writing after the batches before it. Frames from an iterable other
    than a list or tuple are formatted and written one by one, each before
    the next is asked for."""
    if n_threads == 1 or not isinstance(images, (list, tuple, FreshFrames)):
        for batch in _frame_batches(images, options):
            write(_format_batch(batch, options, n_threads))
        return
    def job(batch):
        write(_format_batch(batch, options, n_threads))

    with ThreadPoolExecutor(1, thread_name_prefix="brellix-write") as helper:
        running = None
        try:
            for batch in _frame_batches(images, options):
                if running is not None:
                    running.result()
                running = helper.submit(job, batch)
        finally:
            if running is not None:
                running.result()


def _write_frames(fileobj, images, options, n_threads=1) -> None:
    def write(pieces):
        fileobj.write("".join([str(piece, "utf-8") for piece in pieces]))

    _write_batches(write, images, options, n_threads)


def _write_frames_binary(stream, images, options, n_threads) -> None:
    """_write_frames into a text stream of ours: UTF-8 bytes go straight to
    its binary layer."""
    if codecs.lookup(stream.encoding).name != "utf-8":
        _write_frames(stream, images, options, n_threads)
        return
    stream.flush()
    raw = stream.buffer

    def write(pieces):
        for piece in pieces:
            raw.write(piece)

    _write_batches(write, images, options, n_threads)


def write_extxyz(fileobj, images, comment="", columns=None, write_info=True, write_results=True,
                 plain=False, vec_cell=False, *, durable=False):
    """Write frames in extended XYZ format (ASE's ``write_xyz`` interface).

    Parameters
    ----------
    fileobj : str, path or file-like
        An open text stream, written frame by frame, or a path, written as
        ``write`` writes it.
    images : ase.Atoms or iterable of ase.Atoms
        The frames.
    comment, columns, write_info, write_results, plain, vec_cell
        As in ``ase.io.extxyz.write_xyz``.
    durable : bool
        Keyword only, as in ``write``: a path is on disk when the call
        returns; an open stream is flushed and, when it writes a regular
        file, that file is flushed to disk (``fsync``).
    """
    options = _checked_options({"comment": comment, "columns": columns, "write_info": write_info,
                                "write_results": write_results, "plain": plain,
                                "vec_cell": vec_cell})
    if isinstance(fileobj, (str, os.PathLike)):
        write(fileobj, images, durable=durable, **options)
        return
    _write_frames(fileobj, _checked_images(images), options, thread_count())
    if durable:
        _sync_stream(fileobj)


def _sync_stream(stream) -> None:
    """An open stream flushed and, when it writes a regular file, that file
    flushed to disk (durable=True)."""
    stream.flush()
    try:
        fd = stream.fileno()
    except (AttributeError, OSError, ValueError):  # no file under it (io.StringIO, ...)
        return
    if stat.S_ISREG(os.fstat(fd).st_mode):
        os.fsync(fd)


def _write(filename, images, append, options, n_threads, durable=False) -> None:
    if isinstance(filename, str):
        with output_file(filename, append, durable) as stream:
            _write_frames_binary(stream, images, options, n_threads)
    else:
        _write_frames(filename, images, options, n_threads)
        if durable:
            _sync_stream(filename)


def write(filename, images, format=None, parallel=True, append=False, *, n_threads=None,
          durable=False, **kwargs):
    """Write frames like ``ase.io.write(filename, images, format="extxyz")``.

    Parameters
    ----------
    filename : str, path or file-like
        A path (``"-"`` is standard output; ``.gz``, ``.bz2``, ``.xz``
        compress by suffix) or an open text stream.
    images : ase.Atoms or iterable of ase.Atoms
        The frames.
    format : str, optional
        ``"extxyz"`` (or ``"brellix-extxyz"``); the only format written.
    parallel : bool
        As in ASE: under MPI, only rank 0 writes unless this is False.
    append : bool
        Add the frames at the end of an existing file instead of replacing it.
    n_threads : int, optional
        Threads that format the frames, an int from 1 to 4096 (a str,
        float or bool raises ``TypeError``); by default the
        ``BRELLIX_NUM_THREADS`` environment variable, else the usable cores.
        The bytes written do not depend on it.
    durable : bool
        Keyword only. Return only once the file and its name are on disk:
        the new file is flushed to disk (``fsync``) before it replaces the
        old one, and its folder after (with ``append=True``, the file). By
        default neither is: an error or a killed process still never loses
        the old file (the replacement is a rename, and the new data is in
        the kernel's cache first), but a power loss or a kernel crash soon
        after the call could leave it empty or short. An open stream is
        flushed and, when it writes a regular file, that file synced.
    **kwargs
        ``comment``, ``columns``, ``write_info``, ``write_results``,
        ``plain``, ``vec_cell``, as in ``ase.io.extxyz.write_xyz``.

    Every argument is checked before the file is opened: a name that can
    only be a folder (ending in ``/``, ``.`` or ``..``, or an existing
    folder) raises ``IsADirectoryError``, an empty one ``FileNotFoundError``,
    as ``open()`` does. A path is written
    through a new file in the same folder that replaces it only when every
    frame is written; with ``append=True`` a failed call cuts the file back
    to its old length. An existing file is never left damaged by an error.
    """
    unknown = [key for key in kwargs if key not in _WRITE_DEFAULTS]
    if unknown:
        raise TypeError(f"write() got an unexpected keyword argument {unknown[0]!r}")
    if format not in (None, "extxyz", "brellix-extxyz"):
        raise ValueError(f"brellix.io.write writes the extxyz format only, not {format!r}")
    options = _checked_options({**_WRITE_DEFAULTS, **kwargs})
    n_threads = thread_count(n_threads)
    images = _checked_images(images)
    if isinstance(filename, os.PathLike):
        filename = os.fspath(filename)
    if filename == "-":
        filename = sys.stdout
    if not isinstance(filename, str) and not hasattr(filename, "write"):
        raise TypeError(f"filename must be a path or a text stream, "
                        f"not {type(filename).__name__}")
    if isinstance(filename, str):
        checked_path(filename)
    parallel_function(_write)(filename, images, bool(append), options, n_threads, bool(durable),
                              parallel=parallel)
