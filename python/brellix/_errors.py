"""The error classes of brellix.io: ASE's ``XYZError`` and, where ASE raises
another class for the same fault, a subclass that is that class too; and
the placing of an error raised while a frame was read."""

from __future__ import annotations

import ase.io.extxyz as ase_extxyz

XYZError = ase_extxyz.XYZError


class XYZValueError(XYZError, ValueError):
    """A malformed field: ASE raises ValueError for it."""


class XYZOverflowError(XYZError, OverflowError):
    """An integer out of range: ASE raises OverflowError for it."""


class XYZKeyError(XYZError, KeyError):
    """An unknown element: ASE raises KeyError for it. Its str() is the
    message itself, not KeyError's quoted form."""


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
            return cls(f"{where}: {message}")
    if not any(note.startswith("while reading ") for note in getattr(err, "__notes__", ())):
        err.add_note(f"while reading {where}")
    return None
