"""The check of brellix's whole-number arguments (thread counts, frames per
partition, neighbors kept)."""

from __future__ import annotations

import operator

import numpy as np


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
