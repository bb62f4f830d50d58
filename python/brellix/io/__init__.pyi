import os
from typing import (
    IO,
    Any,
    Callable,
    Iterable,
    Iterator,
    Literal,
    Mapping,
    NamedTuple,
    SupportsIndex,
    overload,
)

import numpy as np
from ase import Atoms
from ase.io.extxyz import XYZError as XYZError

__all__ = ["read", "iread", "write", "read_extxyz", "write_extxyz", "iread_xyz",
           "read_columns", "FrameColumns", "SparseColumn", "ColumnParts", "FrameIndex", "XYZError",
           "XYZValueError", "XYZOverflowError", "XYZKeyError", "FreshFrames",
           "FrameIndexOutOfRange", "FrameOutOfRange"]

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
    ctime_ns: int
    inode: int
    fingerprint: str
    def __init__(self, path: str | os.PathLike[str], size: int, mtime_ns: int, count: int,
                 offsets: np.ndarray | None = None, lines: np.ndarray | None = None,
                 natoms: np.ndarray | None = None, *, ctime_ns: int = 0, inode: int = 0,
                 fingerprint: str = "") -> None: ...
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
    def bound_problem(self, k: int) -> str | None: ...
    def checked(self, first: int, stop: int) -> FrameIndex: ...
    def byte_range(self, start: int, stop: int) -> tuple[int, int]: ...
    def partitions(self, frames_per_partition: int) -> list[tuple[int, int]]: ...

class SparseColumn:
    frames: np.ndarray
    values: np.ndarray
    fill: Any
    length: int
    def __init__(self, frames: np.ndarray, values: np.ndarray, fill: Any, length: int) -> None: ...
    def __len__(self) -> int: ...
    @property
    def dtype(self) -> np.dtype: ...
    @property
    def shape(self) -> tuple[int, ...]: ...
    @property
    def ndim(self) -> int: ...
    def present(self) -> np.ndarray: ...
    def __array__(self, dtype: Any = None, copy: bool | None = None) -> np.ndarray: ...
    def __getitem__(self, index: Any) -> Any: ...
    def take(self, frames: np.ndarray) -> SparseColumn: ...

class ColumnParts(NamedTuple):
    per: str
    values: Any
    present: np.ndarray
    ints: np.ndarray | None
    kind: str

class FrameColumns:
    natoms: np.ndarray
    offsets: np.ndarray
    cell: np.ndarray
    pbc: np.ndarray
    numbers: np.ndarray
    positions: np.ndarray
    info: Mapping[str, np.ndarray | SparseColumn]
    arrays: Mapping[str, np.ndarray]
    calc: Mapping[str, np.ndarray | SparseColumn]
    present: Mapping[str, np.ndarray]
    ints: Mapping[str, np.ndarray]
    def __init__(self, natoms: np.ndarray, cell: np.ndarray, pbc: np.ndarray,
                 numbers: np.ndarray, positions: np.ndarray, per_frame: dict[str, Any],
                 per_atom: dict[str, Any], layout: np.ndarray,
                 layouts: list[tuple[tuple[str, ...], tuple[str, ...]]]) -> None: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[Atoms]: ...
    @overload
    def __getitem__(self, k: int | np.integer[Any]) -> Atoms: ...
    @overload
    def __getitem__(self, k: slice | np.ndarray) -> FrameColumns: ...
    def select(self, index: _Index | np.ndarray) -> FrameColumns: ...
    def column_parts(self) -> list[tuple[str, ColumnParts]]: ...
    def layouts(self) -> tuple[np.ndarray, list[tuple[tuple[str, ...], tuple[str, ...]]]]: ...
    @classmethod
    def from_parts(cls, natoms: np.ndarray, cell: np.ndarray, pbc: np.ndarray,
                   numbers: np.ndarray, positions: np.ndarray,
                   columns: list[tuple[str, ColumnParts]], layout: np.ndarray,
                   layouts: list[tuple[Any, Any]]) -> FrameColumns: ...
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
