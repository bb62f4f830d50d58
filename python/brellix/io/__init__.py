"""Extended XYZ files through the compiled atom-block reader and writer.

``write`` produces the same bytes as ``ase.io.write(..., format="extxyz")``
and ``read``/``iread`` the same ``ase.Atoms`` as ASE's reader. Writing
formats whole frames (count, comment and atom lines) in compiled code,
``_extxyz.format_frames``, a few MB at a time on ``n_threads`` threads;
frames it cannot express exactly (``vec_cell``, a second string column,
info values that ASE writes as JSON, ...) go through ASE's own helpers.
Reading finds and parses whole blocks of a file in compiled code (the
frame engine, ``_extxyz.scan_frames`` and ``parse_frames``); the frames
it declines are read line by line with ASE's own helpers.

Files. A path ending in ``.gz``, ``.bz2`` or ``.xz`` is compressed or
decompressed by that suffix, as ASE does. Writing to a path never destroys
an existing file when it fails or its process is killed: the frames go to a
new file in the same folder (``.NAME.XXXXXXXX.tmp``), which replaces NAME
(a rename) only once every frame is written; a symbolic link is followed
and stays a link; the replaced file's permission bits are kept, but a hard
link to it keeps the old content. Only a power loss or a kernel crash soon
after could leave NAME empty; ``write(..., durable=True)`` flushes the file
and its folder to disk (``fsync``) before it returns.
``append=True`` writes at the end of the file in place and, on an error, cuts
the file back to its old length (or removes it if the call created it).
Targets that are not regular files (``/dev/stdout``, a pipe) are written in
place. Every argument is checked before a file is opened. An open stream is
written frame by frame, each frame whole or not at all.

Errors while reading name the file and the 1-based line, as
``"traj.xyz:12: ..."``, and quote at most 80 characters of a token or line
(a longer one is cut, and the message says so). They are ``XYZError`` (ASE's class, an ``OSError``)
and, where ASE raises another class for the same fault, that class too:
``XYZValueError`` (a malformed line or header field), ``XYZOverflowError``
(an integer that does not fit) and ``XYZKeyError`` (an unknown element).
A damaged or truncated compressed file raises the decompressor's class
(``EOFError``, ``lzma.LZMAError``, ``zlib.error``) with the file named in
the message; damaged ``.bz2`` or ``.gz`` data is ``XYZError`` (and
``gzip.BadGzipFile``), as ASE reports it.
An integer frame index beyond the file's frames raises
``FrameIndexOutOfRange``, an ``IndexError`` naming the file and its frame
count; ``ase.io.read`` under ``patch_ase()`` raises its subclass
``FrameOutOfRange``, which is ASE's ``StopIteration`` too.
Where brellix reads differently from ASE is listed in the README.
"""

from __future__ import annotations

try:
    import ase.io.extxyz  # noqa: F401
except ModuleNotFoundError as _err:  # the compiled modules need NumPy only; this layer needs ASE
    if (_err.name or "").partition(".")[0] != "ase":
        raise
    raise ModuleNotFoundError("brellix.io needs ASE: pip install ase", name="ase") from _err

from .column_table import ColumnParts, SparseColumn
from .columns import FrameColumns, read_columns
from .errors import (
    FrameIndexOutOfRange,
    FrameOutOfRange,
    XYZError,
    XYZKeyError,
    XYZOverflowError,
    XYZValueError,
)
from .frame_index import FrameIndex
from .reading import iread, iread_xyz, read, read_extxyz
from .writing import FreshFrames, write, write_extxyz

__all__ = ["read", "iread", "write", "read_extxyz", "write_extxyz", "iread_xyz",
           "read_columns", "FrameColumns", "SparseColumn", "ColumnParts", "FrameIndex", "XYZError",
           "XYZValueError", "XYZOverflowError", "XYZKeyError", "FreshFrames",
           "FrameIndexOutOfRange", "FrameOutOfRange"]

# Names under which ASE's I/O plugin mechanism finds these functions for the
# format "brellix-extxyz" (see brellix._ase_plugin).
read_brellix_extxyz = read_extxyz
write_brellix_extxyz = write_extxyz
