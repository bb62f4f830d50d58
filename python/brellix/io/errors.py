"""The error classes of brellix.io: ASE's ``XYZError`` and, where ASE raises
another class for the same fault, a subclass that is that class too; and
the placing of an error raised while a frame was read."""

from __future__ import annotations

import gzip
import lzma
import re
import zlib

import ase.io.extxyz as ase_extxyz

XYZError = ase_extxyz.XYZError


class XYZValueError(XYZError, ValueError):
    """A malformed field: ASE raises ValueError for it."""


class XYZOverflowError(XYZError, OverflowError):
    """An integer out of range: ASE raises OverflowError for it."""


class XYZKeyError(XYZError, KeyError):
    """An unknown element: ASE raises KeyError for it. Its str() is the
    message itself, not KeyError's quoted form."""


class FrameIndexOutOfRange(IndexError):
    """An integer frame index beyond the frames of a file, raised by
    brellix's own readers ("NAME: frame index K is out of range: the file
    has N frames")."""


class FrameOutOfRange(FrameIndexOutOfRange, StopIteration):
    """The same fault raised by ``ase.io.read`` under ``patch_ase()``: ASE's
    read raises StopIteration there, so this class is both. (Raised from a
    generator, a StopIteration would become RuntimeError: the generators
    raise FrameIndexOutOfRange.)"""


def out_of_range(name: str, index: int, count: int) -> FrameIndexOutOfRange:
    return FrameIndexOutOfRange(f"{name}: frame index {index} is out of range: the file has "
                                f"{count} frame{'' if count == 1 else 's'}")


class XYZBadGzipFile(XYZError, gzip.BadGzipFile):
    """A damaged .gz file: gzip's class, and ASE's XYZError, which ASE's
    reader raises when the damage decompresses into lines it cannot read."""


# The class raised for each class of error a decompressing stream raises
# (the exact class): a damaged .bz2 file (bz2's OSError) or .gz file is also
# XYZError, as ASE's reader reports most of them; a file cut short
# (EOFError), a damaged .xz file (LZMAError) or deflate data (zlib.error)
# keep their class, as in ASE.
_DECOMPRESSION = {EOFError: EOFError, lzma.LZMAError: lzma.LZMAError, zlib.error: zlib.error,
                  OSError: XYZError, gzip.BadGzipFile: XYZBadGzipFile}


def decompression_error(err: Exception, name: str, lines_read: int) -> Exception | None:
    """err, raised by a decompressing stream, as "NAME: message (after line
    N)", N the last line read whole (see _DECOMPRESSION for the class); None
    for any other error (an OSError with an errno comes from the system, not
    the data)."""
    cls = _DECOMPRESSION.get(type(err))
    if cls is None or (isinstance(err, OSError) and err.errno is not None):
        return None
    after = f" (after line {lines_read})" if lines_read > 0 else ""
    return cls(f"{name}: {err}{after}")


# Characters of a token or line quoted in a message; a longer one is cut
# (the quote says so and how long it was), as the compiled reader cuts its
# tokens. Messages of ASE's helpers are cut at _MESSAGE_CHARS.
_QUOTED_CHARS = 80
_MESSAGE_CHARS = 400


def quoted(text: str, strip: bool = False) -> str:
    """repr(text), or repr(text.strip()) with `strip`, of at most 80
    characters; a longer text is cut, followed by "(cut at 80 of N
    characters)". A long text is never copied whole."""
    start, end = 0, len(text)
    if strip:  # blanks at both ends, 4096 characters at a time
        while start < end:
            piece = text[start:start + 4096]
            kept = piece.lstrip()
            start += len(piece) - len(kept)
            if kept:
                break
        while end > start:
            piece = text[max(start, end - 4096):end]
            kept = piece.rstrip()
            end -= len(piece) - len(kept)
            if kept:
                break
    if end - start <= _QUOTED_CHARS:
        return repr(text[start:end])
    return f"{text[start:start + _QUOTED_CHARS]!r} (cut at {_QUOTED_CHARS} of {end - start} " \
           f"characters)"


def cut(text: str) -> str:
    """text, of at most 80 characters: a longer one is cut, followed by
    "... (cut at 80 of N characters)"."""
    if len(text) <= _QUOTED_CHARS:
        return text
    return f"{text[:_QUOTED_CHARS]}... (cut at {_QUOTED_CHARS} of {len(text)} characters)"


# One character of a quoted token: an escape (\\u{hex}, or a backslash and
# one character) or a character standing for itself.
_QUOTED_UNIT = re.compile(r'\\u\{[0-9a-f]+\}|\\.|[^\\]', re.DOTALL)
_ESCAPE = re.compile(r'\\u\{[0-9a-f]+\}|\\.', re.DOTALL)


def cut_token_quote(message: str) -> str:
    """The compiled atom-line reader's message ('... cannot parse "TOKEN" as
    ...', the token quoted whole) with a quote of more than 80 characters of
    the token cut there, followed by "(cut at 80 of N characters)"; any
    other message unchanged."""
    opening = message.find('cannot parse "')
    closing = message.rfind('"')  # the text after the quote holds none
    if opening < 0:
        return message
    start = opening + len('cannot parse "')
    if closing < start:
        return message
    # a character's escape is at most 10 long (\u{10ffff})
    head = _QUOTED_UNIT.findall(message, start, min(closing, start + 10 * _QUOTED_CHARS + 10))
    if len(head) <= _QUOTED_CHARS:
        return message
    total = closing - start - sum(m.end() - m.start() - 1
                                 for m in _ESCAPE.finditer(message, start, closing))
    return f"{message[:start]}{''.join(head[:_QUOTED_CHARS])}\" (cut at {_QUOTED_CHARS} of " \
           f"{total} characters){message[closing + 1:]}"


def _cut_message(message: str) -> str:
    if len(message) <= _MESSAGE_CHARS:
        return message
    return f"{message[:_MESSAGE_CHARS]}... (message cut at {_MESSAGE_CHARS} of {len(message)} " \
           f"characters)"


# The class raised, with the place prepended, for an error of each kind that
# ASE's own code raised while a frame was read (first match wins).
_LOCATED = ((OverflowError, XYZOverflowError), (KeyError, XYZKeyError), (ValueError, XYZValueError))


def relocated(err: Exception, where: str) -> Exception | None:
    """err as the XYZError subclass of its kind with the place prepended, or
    None for an error of another kind, which gets the place as a note (once:
    an inner handler may have placed it more precisely)."""
    for base, cls in _LOCATED:
        if isinstance(err, base):
            message = err.args[0] if isinstance(err, KeyError) and len(err.args) == 1 else err
            return cls(f"{where}: {_cut_message(str(message))}")
    if not any(note.startswith("while reading ") for note in getattr(err, "__notes__", ())):
        err.add_note(f"while reading {where}")
    return None
