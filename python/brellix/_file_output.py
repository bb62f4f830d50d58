"""Writing a file so that no error or killed process damages what was there.

A path is written to a new file in the same folder (``.NAME.XXXXXXXX.tmp``),
which replaces NAME only once everything is written (when NAME existed,
the new file is first flushed to disk, so that a crash cannot leave NAME
empty); a symbolic link is followed and stays a link; the replaced file's
permission bits are kept, but a hard link to it keeps the old content.
``append=True`` writes at the end of the file in place and, on an error,
cuts the file back to its old length (or removes it if the call created
it). Targets that are not regular files (``/dev/stdout``, a pipe) are
written in place. ``.gz``, ``.bz2`` and ``.xz`` names are compressed.
"""

from __future__ import annotations

import contextlib
import errno
import io
import os
import secrets
import stat

from ._compression import compression_of, compressor


def checked_path(path: str) -> str:
    """path, once it can name a file: an empty name raises
    FileNotFoundError; a name ending in a separator, "." or ".." names a
    folder and raises IsADirectoryError, as open() does (FileNotFoundError
    when the folder before "." is missing)."""
    if not path:
        raise FileNotFoundError(errno.ENOENT, "The file name is empty", path)
    base = os.path.basename(path)
    if not base or (base in (".", "..") and os.path.isdir(path)):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
    if base in (".", ".."):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    return path


def _new_file_beside(target: str) -> tuple[str, int]:
    """A new empty file in target's folder, created with the mode a plain
    open() would give (0o666 less the umask); returns its path and descriptor."""
    folder, base = os.path.split(target)
    while True:
        path = os.path.join(folder, f".{base}.{secrets.token_hex(4)}.tmp")
        try:
            return path, os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        except FileExistsError:
            continue
        except OSError as err:  # name the file asked for, not the temporary one
            raise OSError(err.errno, f"{err.strerror} (writing a new file in its folder)",
                          target) from None


@contextlib.contextmanager
def output_file(path: str, append: bool):
    """A text stream writing the file at path, compressed by its suffix; on
    an error the file is left as it was (see the module's docstring)."""
    kind = compression_of(path)
    target = os.path.realpath(path)
    try:
        old = os.stat(target)
    except FileNotFoundError:
        old = None
    in_place = append or (old is not None and not stat.S_ISREG(old.st_mode))
    if in_place:
        temp = None
        fd = os.open(target, os.O_WRONLY | os.O_CREAT | (os.O_APPEND if append else os.O_TRUNC),
                     0o666)
        regular = stat.S_ISREG(os.fstat(fd).st_mode)
        size = os.fstat(fd).st_size
    else:
        temp, fd = _new_file_beside(target)
        regular = True
        if old is not None:
            os.fchmod(fd, stat.S_IMODE(old.st_mode))
    raw = os.fdopen(fd, "wb")
    binary = compressor(raw, kind, path)
    text = io.TextIOWrapper(binary)
    try:
        yield text
        text.flush()
        text.detach()
        if binary is not raw:
            binary.close()  # writes the compressor's end; raw stays open
        raw.flush()
        if temp is not None and old is not None:
            os.fsync(raw.fileno())  # on disk before it replaces the old file
        raw.close()
        if temp is not None:
            os.replace(temp, target)
    except BaseException:
        for stream in (text, binary, raw):
            with contextlib.suppress(Exception):
                stream.close()
        if temp is not None:
            with contextlib.suppress(OSError):
                os.unlink(temp)
        elif regular:
            with contextlib.suppress(OSError):
                if old is None:
                    os.unlink(target)
                else:
                    os.truncate(target, size)
        raise
