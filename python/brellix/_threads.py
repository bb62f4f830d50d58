"""How many threads the compiled work may use."""

from __future__ import annotations

import os


def thread_count(n_threads: int | None = None) -> int:
    """`n_threads` when given, else ``BRELLIX_NUM_THREADS``, else the cores
    this process may run on (its CPU affinity, not the machine's total)."""
    if n_threads is None:
        text = os.environ.get("BRELLIX_NUM_THREADS", "").strip()
        if text:
            try:
                n_threads = int(text)
            except ValueError:
                raise ValueError(
                    f"BRELLIX_NUM_THREADS must be a whole number, got {text!r}") from None
        else:
            try:
                n_threads = len(os.sched_getaffinity(0))
            except (AttributeError, OSError):
                n_threads = os.cpu_count() or 1
    n_threads = int(n_threads)
    if not 1 <= n_threads <= 4096:
        raise ValueError(f"n_threads must be from 1 to 4096, got {n_threads}")
    return n_threads
