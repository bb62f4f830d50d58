import os
from typing import IO, Any, Callable, Iterable, Iterator, Literal, SupportsIndex

from ase import Atoms
from ase.io.extxyz import XYZError as XYZError

__all__ = ["read", "iread", "write", "read_extxyz", "write_extxyz", "iread_xyz",
           "XYZError", "XYZValueError", "XYZOverflowError", "XYZKeyError", "FreshFrames"]

_Index = SupportsIndex | slice | str
_Path = str | os.PathLike[str] | IO[str] | IO[bytes]
_Parser = Callable[[str], dict[str, Any]]

class XYZValueError(XYZError, ValueError): ...
class XYZOverflowError(XYZError, OverflowError): ...
class XYZKeyError(XYZError, KeyError): ...

def read_extxyz(fileobj: _Path, index: _Index | None = -1,
                properties_parser: _Parser | None = None) -> Iterator[Atoms]: ...
def iread_xyz(fileobj: _Path, index: _Index | None = None,
              properties_parser: _Parser | None = None) -> Iterator[Atoms]: ...
class FreshFrames:
    frames: Iterable[Atoms]
    def __init__(self, frames: Iterable[Atoms]) -> None: ...
    def __iter__(self) -> Iterator[Atoms]: ...

def iread(filename: _Path, index: _Index | None = ":",
          properties_parser: _Parser | None = None, *,
          n_threads: int | None = None) -> Iterator[Atoms]: ...
def read(filename: _Path, index: _Index | None = -1,
         properties_parser: _Parser | None = None, *,
         n_threads: int | None = None) -> Atoms | list[Atoms]: ...
def write_extxyz(fileobj: _Path, images: Atoms | Iterable[Atoms], comment: str = "",
                 columns: list[str] | None = None, write_info: bool = True,
                 write_results: bool = True, plain: bool = False, vec_cell: bool = False, *,
                 durable: bool = False) -> None: ...
def write(filename: _Path, images: Atoms | Iterable[Atoms],
          format: Literal["extxyz", "brellix-extxyz"] | None = None, parallel: bool = True,
          append: bool = False, *, n_threads: int | None = None, durable: bool = False,
          comment: str = "",
          columns: list[str] | None = None,
          write_info: bool = True, write_results: bool = True, plain: bool = False,
          vec_cell: bool = False) -> None: ...

read_brellix_extxyz = read_extxyz
write_brellix_extxyz = write_extxyz
