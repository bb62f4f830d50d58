import os
from typing import IO, Any, Callable, Iterable, Iterator

from ase import Atoms

_Index = int | slice | str
_Path = str | os.PathLike[str] | IO[str]

def read_extxyz(fileobj: IO[str], index: _Index = -1,
                properties_parser: Callable[[str], dict[str, Any]] | None = None) -> Iterator[Atoms]: ...
def iread(filename: _Path, index: _Index = ":",
          properties_parser: Callable[[str], dict[str, Any]] | None = None) -> Iterator[Atoms]: ...
def read(filename: _Path, index: _Index = -1,
         properties_parser: Callable[[str], dict[str, Any]] | None = None) -> Atoms | list[Atoms]: ...
def write_extxyz(fileobj: IO[str], images: Atoms | Iterable[Atoms], comment: str = "",
                 columns: list[str] | None = None, write_info: bool = True,
                 write_results: bool = True, plain: bool = False, vec_cell: bool = False) -> None: ...
def write(filename: _Path, images: Atoms | Iterable[Atoms], **kwargs: Any) -> None: ...

read_brellix_extxyz = read_extxyz
write_brellix_extxyz = write_extxyz
