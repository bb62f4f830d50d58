"""brellix: C++ fast paths for ASE neighbor lists and extended XYZ atom blocks."""

from . import _pairgrid

__all__ = ["_pairgrid"]
__version__ = "0.1.0"
