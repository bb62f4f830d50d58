"""Compression by file name suffix, as ASE does it: ``.gz``, ``.bz2`` and
``.xz``."""

from __future__ import annotations

import bz2
import gzip
import lzma
import os

_COMPRESSION_SUFFIXES = ("gz", "bz2", "xz")



def compression_of(path: str) -> str | None:
    """"gz", "bz2" or "xz" by the path's suffix, else None."""
    kind = os.path.splitext(path)[1].lstrip(".")
    return kind if kind in _COMPRESSION_SUFFIXES else None


def compressor(raw, kind: str | None, name: str):
    """A binary stream that compresses into raw by kind, or raw itself."""
    if kind == "gz":
        return gzip.GzipFile(filename=name, mode="wb", fileobj=raw)  # name: the header's
    if kind == "bz2":
        return bz2.BZ2File(raw, "wb")
    if kind == "xz":
        return lzma.LZMAFile(raw, "wb")
    return raw
