import os
from typing import IO, Any, Callable, Iterable, Iterator, Literal, SupportsIndex

import numpy as np
from ase import Atoms
from ase.io.extxyz import XYZError as XYZError

__all__ = ["read", "iread", "write", "read_extxyz", "write_extxyz", "iread_xyz",
           "read_columns", "FrameColumns", "FrameIndex", "XYZError", "XYZValueError",
           "XYZOverflowError", "XYZKeyError", "FreshFrames", "FrameIndexOutOfRange",
           "FrameOutOfRange"]

_Index = SupportsIndex | slice | str
_Path = str | os.PathLike[str] | IO[str] | IO[bytes]
_Parser = Callable[[str], dict[str, Any]]

class XYZValueError(XYZError, ValueError): ...
class XYZOverflowError(XYZError, OverflowError): ...
class XYZKeyError(XYZError, KeyError): ...
class FrameIndexOutOfRange(IndexError): ...
class FrameOutOfRange(FrameIndexOutOfRange, StopIteration): ...

def read_extxyz(fileobj: _Path, index: _Index | None = -1,
                properties_parser: _Parser | None = None) -> Iterator[Atoms]: ...
def iread_xyz(fileobj: _Path, index: _Index | None = None,
              properties_parser: _Parser | None = None) -> Iterator[Atoms]: ...
class FreshFrames:
    frames: Iterable[Atoms]
    def __init__(self, frames: Iterable[Atoms]) -> None: ...
    def __iter__(self) -> Iterator[Atoms]: ...

class FrameIndex:
    path: str
    size: int
    mtime_ns: int
    count: int
    offsets: np.ndarray | None
    lines: np.ndarray | None
    natoms: np.ndarray | None
    def __init__(self, path: str | os.PathLike[str], size: int, mtime_ns: int, count: int,
                 offsets: np.ndarray | None = None, lines: np.ndarray | None = None,
                 natoms: np.ndarray | None = None) -> None: ...
    def __len__(self) -> int: ...
    @property
    def seekable(self) -> bool: ...
    @classmethod
    def build(cls, path: str | os.PathLike[str]) -> FrameIndex: ...
    def fresh(self) -> bool: ...
    def saved_name(self, folder: str | os.PathLike[str] | None = None) -> str: ...
    def save(self, folder: str | os.PathLike[str] | None = None) -> str: ...
    @classmethod
    def load(cls, path: str | os.PathLike[str],
             folder: str | os.PathLike[str] | None = None) -> FrameIndex: ...
    def current(self) -> FrameIndex: ...
    def byte_range(self, start: int, stop: int) -> tuple[int, int]: ...
    def partitions(self, frames_per_partition: int) -> list[tuple[int, int]]: ...

class FrameColumns:
    natoms: np.ndarray
    offsets: np.ndarray
    cell: np.ndarray
    pbc: np.ndarray
    numbers: np.ndarray
    positions: np.ndarray
    info: dict[str, np.ndarray]
    arrays: dict[str, np.ndarray]
    calc: dict[str, np.ndarray]
    present: dict[str, np.ndarray]
    def __init__(self, natoms: np.ndarray, cell: np.ndarray, pbc: np.ndarray,
                 numbers: np.ndarray, positions: np.ndarray, info: dict[str, np.ndarray],
                 arrays: dict[str, np.ndarray], calc: dict[str, np.ndarray],
                 present: dict[str, np.ndarray], order: list[str],
                 kinds: dict[str, Any]) -> None: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Atoms]: ...
    def __getitem__(self, k: SupportsIndex) -> Atoms: ...
    def select(self, index: _Index | np.ndarray) -> FrameColumns: ...
    @classmethod
    def open(cls, folder: str | os.PathLike[str]) -> FrameColumns: ...

def read_columns(filename: _Path, index: _Index | None = ":", *, n_threads: int | None = None,
                 frame_index: FrameIndex | None = None) -> FrameColumns: ...
def iread(filename: _Path, index: _Index | None = ":",
          properties_parser: _Parser | None = None, *,
          n_threads: int | None = None,
          frame_index: FrameIndex | None = None) -> Iterator[Atoms]: ...
def read(filename: _Path, index: _Index | None = -1,
         properties_parser: _Parser | None = None, *,
         n_threads: int | None = None,
         frame_index: FrameIndex | None = None) -> Atoms | list[Atoms]: ...
def write_extxyz(fileobj: _Path, images: Atoms | Iterable[Atoms], comment: str = "",
                 columns: list[str] | None = None, write_info: bool = True,
                 write_results: bool = True, plain: bool = False, vec_cell: bool = False, *,
                 durable: bool = False) -> None: ...
def write(filename: _Path, images: Atoms | Iterable[Atoms] | FrameColumns,
          format: Literal["extxyz", "brellix-extxyz"] | None = None, parallel: bool = True,
          append: bool = False, *, n_threads: int | None = None, durable: bool = False,
          comment: str = "",
          columns: list[str] | None = None,
          write_info: bool = True, write_results: bool = True, plain: bool = False,
          vec_cell: bool = False) -> None: ...

read_brellix_extxyz = read_extxyz
write_brellix_extxyz = write_extxyz
