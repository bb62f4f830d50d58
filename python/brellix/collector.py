"""The cyclic collector paused while many new objects are built."""

from __future__ import annotations

import contextlib
import gc
from collections.abc import Iterator


@contextlib.contextmanager
def collector_paused() -> Iterator[None]:
    """Pauses the cyclic collector, as it was, for the block.

    Building thousands of container objects (frames, per-structure views)
    that form no reference cycle would set the collector off again and
    again, each time walking every object alive.
    """
    collecting = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if collecting:
            gc.enable()
