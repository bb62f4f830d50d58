"""Training data: frames for a data loader, a column store, and batches.

``FrameDataset`` is a map-style data set over extended XYZ files (or a
column store): ``len(ds)`` frames, ``ds[k]`` one frame as a dict of NumPy
arrays (with its neighbor graph when a cutoff is given), read lazily from
that frame's own bytes through the files' frame indices. It pickles
without open files, so data-loader worker processes, forked or spawned,
each open their own. ``collate`` joins frames into one graph.

``pack`` converts files once into a folder of ``.npy`` columns and a JSON
manifest (``open_columns`` memory-maps it; ``unpack`` writes it back as
extended XYZ), so that later epochs parse nothing.

    import brellix.data

    ds = brellix.data.FrameDataset("train.xyz", cutoff=5.0)
    train, valid = ds.split([0.9, 0.1], seed=0)
    batch = brellix.data.collate([train[k] for k in range(16)])

    brellix.data.pack("train.xyz", "train.columns")
    ds = brellix.data.FrameDataset("train.columns", cutoff=5.0)
"""

from __future__ import annotations

from .batch import Frame, collate
from .dataset import FrameDataset
from .store import ColumnStoreError, StoredColumns, open_columns, pack, unpack

__all__ = ["FrameDataset", "Frame", "collate", "pack", "unpack", "open_columns",
           "StoredColumns", "ColumnStoreError"]
