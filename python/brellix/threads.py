"""How many threads the compiled work may use."""

from __future__ import annotations

import os

from .arguments import whole_number

_MAX_THREADS = 4096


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
