"""Writing a file so that no error or killed process damages what was there.

A path is written to a new file in the same folder (``.NAME.XXXXXXXX.tmp``),
which replaces NAME only once everything is written; a symbolic link is
followed and stays a link; the replaced file's permission bits are kept, but
a hard link to it keeps the old content. ``append=True`` writes at the end
of the file in place and, on an error, cuts the file back to its old length
(or removes it if the call created it). Targets that are not regular files
(``/dev/stdout``, a pipe) are written in place. ``.gz``, ``.bz2`` and
``.xz`` names are compressed.

The replacement is a rename, which no process sees half done, and the new
file's data is in the kernel's page cache before it: a killed process or an
error never loses the old file. Only a power loss or a kernel crash soon
after the call could leave NAME empty or short, before the kernel has
written the data out. With ``durable``, the new file is flushed to disk
(``fsync``) before it replaces NAME, and the folder after, so that the
call returns only once NAME and its content are on disk.
"""

from __future__ import annotations

import contextlib
import errno
import io
import os
import secrets
import stat

from .compression import compression_of, compressor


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


def _sync_folder(path: str) -> None:
    """The folder of path flushed to disk: its entry for path (a new name,
    or a rename into it) survives a crash."""
    fd = os.open(os.path.dirname(path) or ".", os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        os.fsync(fd)
    except OSError as err:  # a file system that cannot flush folders
        if err.errno != errno.EINVAL:
            raise
    finally:
        os.close(fd)


@contextlib.contextmanager
def output_file(path: str, append: bool, durable: bool = False):
    """A text stream writing the file at path, compressed by its suffix; on
    an error the file is left as it was; with `durable` the file and its
    folder are on disk when the block ends (see the module's docstring)."""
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
        if durable and regular:
            os.fsync(raw.fileno())  # on disk before it replaces the old file
        raw.close()
        if temp is not None:
            os.replace(temp, target)
        if durable and regular and (temp is not None or old is None):
            _sync_folder(target)  # the new name, or the rename, on disk too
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
