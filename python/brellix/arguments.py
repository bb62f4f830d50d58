"""The rules of brellix's common arguments: whole numbers (thread counts,
frames per partition, neighbors kept) and the thread count a call uses."""

from __future__ import annotations

import operator
import os

import numpy as np

_MAX_THREADS = 4096


def whole_number(value, name: str) -> int:
    """`value` as an int: anything ``operator.index`` takes, but not a bool
    (NumPy's included, which NumPy 1.26 lets ``operator.index`` take);
    ``TypeError`` naming the argument `name` otherwise."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be an int, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None


def thread_count(n_threads: int | None = None) -> int:
    """`n_threads` when given, else ``BRELLIX_NUM_THREADS``, else the cores
    this process may run on (its CPU affinity, not the machine's total).

    `n_threads` must be an int (anything ``operator.index`` takes, but not a
    bool) from 1 to 4096: ``TypeError`` otherwise for its type, ``ValueError``
    for its value. An error in ``BRELLIX_NUM_THREADS`` names the variable."""
    if n_threads is None:
        text = os.environ.get("BRELLIX_NUM_THREADS", "").strip()
        if not text:
            try:
                return min(len(os.sched_getaffinity(0)), _MAX_THREADS)
            except (AttributeError, OSError):
                return min(os.cpu_count() or 1, _MAX_THREADS)
        try:
            count = int(text)
        except ValueError:
            raise ValueError(
                f"BRELLIX_NUM_THREADS must be a whole number, got {text[:80]!r}") from None
        if not 1 <= count <= _MAX_THREADS:
            raise ValueError(f"BRELLIX_NUM_THREADS must be from 1 to {_MAX_THREADS}, got {count}")
        return count
    count = whole_number(n_threads, "n_threads")
    if not 1 <= count <= _MAX_THREADS:
        raise ValueError(f"n_threads must be from 1 to {_MAX_THREADS}, got {count}")
    return count
