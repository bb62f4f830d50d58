"""brellix: C++ fast paths for ASE neighbor lists and extended XYZ atom blocks."""

from . import _atomblock, _pairgrid

__all__ = ["_atomblock", "_pairgrid"]
__version__ = "0.1.0"
