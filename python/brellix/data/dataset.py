"""``FrameDataset``: frames of extended XYZ files (or of a column store),
one at a time, for a data loader."""

from __future__ import annotations

import io
import os

import numpy as np
from ase.geometry import complete_cell

from .. import io as bio
from ..io.partitions import expand
from ..neighbors.batch import neighbor_list_batch
from ..neighbors.single import primitive_neighbor_list
from .batch import Frame, collate, frame_of
from .store import StoredColumns, is_store, open_columns

__all__ = ["FrameDataset"]

_QUANTITIES = "ijdDS"


def _index_of(path: str, index_dir):
    """The file's frame index: kept in `index_dir` when one is given; else
    built in memory, so that nothing is written beside the data."""
    if index_dir is not None:
        return bio.FrameIndex.load(path, index_dir)
    return bio.FrameIndex.build(path)


class _FileSource:
    """The frames of one extended XYZ file, each read from its own bytes.
    Holds no open file: every read opens the file and closes it."""

    def __init__(self, path: str, index_dir):
        self.path = path
        self.index = _index_of(path, index_dir)
        if not self.index.seekable:
            raise ValueError(f"{path}: a FrameDataset reads each frame from its own bytes, which "
                             f"a compressed file, a file with '\\r' line ends or frames the "
                             f"engine cannot delimit do not allow; decompress it, or convert it "
                             f"once with brellix.data.pack (the `brellix pack` command)")
        self.natoms = np.asarray(self.index.natoms, dtype=np.int64)

    def __len__(self) -> int:
        return len(self.index)

    def frame(self, k: int, keys) -> Frame:
        if not self.index.fresh():  # its frames may have moved: never read by a stale index
            raise OSError(f"{self.path}: the file changed after the data set indexed it; make "
                          f"the data set again")
        cols = bio.read_columns(self.path, k, n_threads=1, frame_index=self.index)
        return frame_of(cols, 0, keys)

    def columns(self, frames):
        """Frames `frames` (an int array, any order, repeats allowed) as
        columns, parsed in one go from their own bytes joined; None when
        that parse fails, so that the caller reads them one by one and the
        error names the file's own line."""
        if not self.index.fresh():
            raise OSError(f"{self.path}: the file changed after the data set indexed it; make "
                          f"the data set again")
        wanted = np.unique(frames)
        with open(self.path, "rb") as stream:
            pieces = []
            for k in wanted.tolist():
                begin, end = self.index.byte_range(k, k + 1)
                stream.seek(begin)
                pieces.append(stream.read(end - begin))
        try:
            cols = bio.read_columns(io.BytesIO(b"".join(pieces)), n_threads=1)
        except (bio.XYZError, ValueError, KeyError, IndexError, TypeError, OverflowError):
            return None
        if len(cols) != len(wanted):
            return None
        return cols.select(np.searchsorted(wanted, frames))


class _StoreSource:
    """The frames of a column store, memory-mapped when first needed (and
    again in each process the data set is sent to)."""

    def __init__(self, folder: str):
        self.folder = folder
        self.columns: StoredColumns | None = open_columns(folder)
        self.natoms = np.asarray(self.columns.natoms, dtype=np.int64)

    def __len__(self) -> int:
        return len(self.natoms)

    def __getstate__(self):
        return {"folder": self.folder, "natoms": self.natoms}

    def __setstate__(self, state):
        self.folder = state["folder"]
        self.natoms = state["natoms"]
        self.columns = None

    def frame(self, k: int, keys) -> Frame:
        if self.columns is None:
            self.columns = open_columns(self.folder)
        return frame_of(self.columns, k, keys)


class FrameDataset:
    """Frames of extended XYZ files, or of column stores made by ``pack``,
    as a map-style data set.

    Parameters
    ----------
    paths : str, path or list of them
        Files (globs allowed, their matches sorted) or store folders; their
        frames one after the other.
    cutoff : float or dict, optional
        With a cutoff, each frame holds its neighbor graph, as
        ``brellix.neighborlist.neighbor_list`` finds it on the frame's
        Atoms: ``edge_index`` (int64, (2, E): i, j), ``shifts`` (int64,
        (E, 3): the cell shifts S) and the other quantities asked for,
        under their letters (``d``, ``D``).
    quantities : str
        Quantities of the graph, of "ijdDS"; i, j and S are always given.
    keys : iterable of str, optional
        The info and per-atom keys to keep (calculated ones included:
        ``energy``, ``forces``, ``stress``, ...); all by default. A frame
        without a key has no entry for it.
    index_dir : str or path, optional
        Where the files' frame indices are kept (``brellix.io.FrameIndex``);
        without it they are built in memory and nothing is written.

    ``ds[k]`` is frame k as a ``Frame`` (a dict of NumPy arrays):
    ``numbers``, ``positions``, ``cell``, ``pbc``, then the frame's keys as
    ``brellix.io.read`` splits them (info keys, calculated values such as
    ``energy``, ``stress`` as its 6 Voigt components, per-atom arrays such
    as ``forces``). Only that frame's bytes are read. ``natoms`` gives
    every frame's atom count from the indices, with nothing parsed.

    The data set holds no open file: it pickles small (paths, indices,
    settings) and every process it is sent to (forked or spawned data
    loader workers) opens the files for itself.
    """

    def __init__(self, paths, *, cutoff=None, quantities="ijS", keys=None, index_dir=None):
        if isinstance(quantities, str) and set(quantities) <= set(_QUANTITIES):
            extra = "".join(q for q in "dD" if q in quantities)
        else:
            raise ValueError(f"quantities must be letters of {_QUANTITIES!r}, got {quantities!r}")
        if cutoff is not None and not isinstance(cutoff, dict) and not float(cutoff) > 0:
            raise ValueError(f"cutoff must be a positive number, got {cutoff}")
        self.cutoff = cutoff
        self.quantities = quantities
        self._extra = extra
        self.keys = None if keys is None else frozenset([keys] if isinstance(keys, str) else keys)
        self.index_dir = None if index_dir is None else os.fspath(index_dir)
        if isinstance(paths, (str, os.PathLike)):
            paths = [paths]
        self._sources: list = []
        for given in paths:
            given = os.fspath(given)
            if is_store(given):
                self._sources.append(_StoreSource(given))
            else:
                self._sources.extend(_FileSource(p, self.index_dir) for p in expand(given))
        counts = np.array([len(s) for s in self._sources], dtype=np.int64)
        self._starts = np.concatenate(([0], np.cumsum(counts))).astype(np.int64)
        self._frames = np.arange(int(self._starts[-1]), dtype=np.int64)

    def __len__(self) -> int:
        return len(self._frames)

    @property
    def natoms(self) -> np.ndarray:
        """Atoms of each frame (int64), from the indices: nothing parsed."""
        whole = np.concatenate([s.natoms for s in self._sources]) if self._sources else \
            np.zeros(0, np.int64)
        return whole[self._frames]

    @property
    def paths(self) -> list[str]:
        """The files and stores, in order."""
        return [s.path if isinstance(s, _FileSource) else s.folder for s in self._sources]

    def __getitem__(self, k) -> Frame:
        try:
            k = range(len(self._frames))[k]
        except TypeError:
            raise TypeError(f"frame index must be an int, not {type(k).__name__}") from None
        except IndexError:
            raise IndexError(f"frame {k} is out of range: the data set has {len(self)} "
                             f"frames") from None
        frame = int(self._frames[k])
        which = int(np.searchsorted(self._starts, frame, side="right")) - 1
        out = self._sources[which].frame(frame - int(self._starts[which]), self.keys)
        if self.cutoff is not None:
            self._add_graph(out)
        return out

    def __iter__(self):
        for k in range(len(self)):
            yield self[k]

    def batch(self, indices) -> dict:
        """``collate([self[k] for k in indices])``: the same keys and
        values (the keys' order may differ, and text is as wide as its
        column). Frames all of one file or one column store are taken as
        columns in one go (a file's frames parsed from their own bytes, a
        store's mapped) and searched in one ``neighbor_list_batch`` call,
        with no Python per frame."""
        picks = [range(len(self._frames))[k] for k in np.asarray(indices).reshape(-1).tolist()]
        frames = self._frames[picks] if picks else np.zeros(0, np.int64)
        which = np.searchsorted(self._starts, frames, side="right") - 1
        if not len(frames) or (which != which[0]).any():
            return collate([self[k] for k in picks])
        source = self._sources[which[0]]
        local = frames - self._starts[which[0]]
        if isinstance(source, _StoreSource):
            if source.columns is None:
                source.columns = open_columns(source.folder)
            cols = source.columns.select(local)
        else:
            cols = source.columns(local)
            if cols is None or any(c.kind == "object" and self.keys is not None
                                   and key in self.keys for key, c in cols.column_parts()):
                # a frame that does not parse (read alone, it raises its own
                # error), or asked-for values only frames hold (_JSON,
                # shapes that change)
                return collate([self[k] for k in picks])
        return self._columns_batch(cols)

    def _columns_batch(self, cols) -> dict:
        count = len(cols)
        out: dict = {"numbers": np.asarray(cols.numbers, np.int64), "positions": cols.positions,
                     "cell": cols.cell, "pbc": cols.pbc}
        wanted = self.keys
        for key, column in cols.column_parts():
            if (wanted is not None and key not in wanted) or key in out or \
                    column.kind == "object":
                continue
            have = column.present
            if not have.any():
                continue
            out[key] = np.asarray(column.values)  # a sparse column, filled out
            if not have.all():
                out["has_" + key] = have
        if self.cutoff is not None:
            graph = neighbor_list_batch("ijS" + self._extra, cols, self.cutoff, n_threads=1)
            out["edge_index"] = np.stack([graph["i"], graph["j"]]).astype(np.int64, copy=False)
            out["shifts"] = graph["S"].astype(np.int64, copy=False)
            for letter in self._extra:
                out[letter] = graph[letter]
        out["natoms"] = np.asarray(cols.natoms, np.int64)
        out["batch"] = np.repeat(np.arange(count, dtype=np.int64), out["natoms"])
        out["ptr"] = np.asarray(cols.offsets, np.int64)
        return out

    def _add_graph(self, frame: Frame) -> None:
        wanted = "ijS" + self._extra
        found = primitive_neighbor_list(wanted, frame["pbc"], complete_cell(frame["cell"]),
                                        frame["positions"], self.cutoff,
                                        numbers=frame["numbers"], n_threads=1)
        i, j, S = found[0], found[1], found[2]
        frame["edge_index"] = np.stack([i, j]).astype(np.int64, copy=False)
        frame["shifts"] = S.astype(np.int64, copy=False)
        for letter, value in zip(self._extra, found[3:]):
            frame[letter] = value
        frame.per_edge = frozenset({"edge_index", "shifts", *self._extra})

    def subset(self, indices) -> FrameDataset:
        """The frames at `indices` (of this data set), in that order."""
        indices = np.asarray(indices)
        if indices.dtype == bool:
            if indices.shape != (len(self),):
                raise ValueError(f"a boolean mask must have {len(self)} entries, got "
                                 f"{indices.shape}")
            indices = np.flatnonzero(indices)
        if indices.size and indices.dtype.kind not in "iu":
            raise TypeError(f"indices must be integers, not {indices.dtype}")
        indices = indices.astype(np.int64).reshape(-1)
        bad = (indices < -len(self)) | (indices >= len(self))
        if bad.any():
            raise IndexError(f"frame {int(indices[bad][0])} is out of range: the data set has "
                             f"{len(self)} frames")
        out = object.__new__(FrameDataset)
        out.__dict__.update(self.__dict__)
        out._frames = self._frames[indices % max(len(self), 1)]
        return out

    def split(self, fractions, *, seed=0) -> list[FrameDataset]:
        """Disjoint random subsets holding the given fractions of the
        frames, from a permutation seeded by `seed` (the same seed, the
        same split). Each subset has floor(fraction * len) frames; when the
        fractions add up to 1, the frames rounding leaves over go one each
        to the subsets of the largest remainders (the first on a tie)."""
        fractions = np.asarray(fractions, dtype=np.float64).reshape(-1)
        if not len(fractions) or (fractions < 0).any() or not np.isfinite(fractions).all() \
                or fractions.sum() > 1 + 1e-9:
            raise ValueError(f"fractions must be numbers from 0 to 1 adding up to at most 1, got "
                             f"{fractions.tolist()}")
        n = len(self)
        wanted = fractions * n
        sizes = np.floor(wanted + 1e-9).astype(np.int64)
        if abs(fractions.sum() - 1) <= 1e-9:
            left = n - int(sizes.sum())
            sizes[np.argsort(-(wanted - sizes), kind="stable")[:left]] += 1
        order = np.random.default_rng(seed).permutation(n)
        bounds = np.cumsum(sizes)
        return [self.subset(order[b - s:b]) for s, b in zip(sizes, bounds)]

    def __repr__(self) -> str:
        cutoff = "" if self.cutoff is None else f", cutoff={self.cutoff!r}"
        return f"FrameDataset({len(self)} frames from {len(self._sources)} sources{cutoff})"
