"""brellix: C++ fast paths for ASE neighbor lists and extended XYZ atom blocks.

- ``brellix.neighborlist``: ``primitive_neighbor_list`` and ``neighbor_list``
  with ASE's signatures and results.
- ``brellix.io``: ``read``, ``iread`` and ``write`` of extended XYZ files, the
  same Atoms and bytes as ASE's extxyz reader and writer.
- ``patch_ase()``: make ASE's own functions use these fast paths.
- The compiled modules: ``brellix._pairgrid`` and ``brellix._atomblock``
  (the ``_nx`` functions, holding the interpreter lock), and
  ``brellix._neighbors`` and ``brellix._extxyz`` (threaded, releasing it),
  which the two modules above call.
"""

from . import _atomblock, _pairgrid
from .patches import install, restore

__all__ = ["_atomblock", "_pairgrid", "patch_ase", "unpatch_ase"]
__version__ = "0.1.0"


def _targets():
    # Imported here, not above: `import brellix` (and so the compiled
    # modules) needs NumPy alone, and only these functions need ASE.
    import ase.io
    import ase.io.extxyz
    import ase.io.formats
    import ase.neighborlist

    from . import io
    from .io import reading
    from .neighbors import ase_order, skin_lists

    return [
        # ASE's own pairs in ASE's order: sums over them give ASE's bits
        (ase.neighborlist, "primitive_neighbor_list",
         ase_order.primitive_neighbor_list_in_ase_order),
        (ase.neighborlist, "neighbor_list", ase_order.neighbor_list_in_ase_order),
        (ase.neighborlist, "NeighborList", skin_lists.NeighborList),
        (ase.neighborlist, "build_neighbor_list", skin_lists.build_neighbor_list),
        # ASE's own lists made before the patch, or by code that imported the
        # class by name (its calculators), build with brellix too.
        (ase.neighborlist.PrimitiveNeighborList, "build", skin_lists.build_old),
        (ase.neighborlist.NewPrimitiveNeighborList, "build", skin_lists.build_new),
        (ase.io.extxyz, "read_extxyz", io.read_extxyz),
        (ase.io.extxyz, "write_extxyz", io.write_extxyz),
        (ase.io.extxyz, "read_xyz", io.read_extxyz),
        (ase.io.extxyz, "write_xyz", io.write_extxyz),
        (ase.io.extxyz, "iread_xyz", io.iread_xyz),
        # an integer index reaches read_extxyz as an integer (out of range:
        # a message naming the file, in a class that is both IndexError and
        # the StopIteration ASE's read raises)
        (ase.io.formats, "read", reading.ase_read),
        (ase.io, "read", reading.ase_read),
        (ase.io.formats, "iread", reading.ase_iread),
        (ase.io, "iread", reading.ase_iread),
    ]


def patch_ase():
    """Make ASE's own neighbor lists and extxyz reading and writing use brellix.

    Replaces ``ase.neighborlist.primitive_neighbor_list``,
    ``neighbor_list``, ``NeighborList`` and ``build_neighbor_list`` (for code
    that looks them up through the module) and the ``build`` of ASE's
    ``PrimitiveNeighborList`` and ``NewPrimitiveNeighborList`` (so that the
    lists of ASE's calculators and analysis tools are built by brellix, with
    ASE's pairs and attributes); the pairs come in ASE's order, each atom's
    neighbors too, so that sums over them (EMT, Lennard-Jones, Morse) give
    ASE's bits (the patched ``primitive_neighbor_list`` and
    ``neighbor_list`` rebuild ASE's order after brellix's search, which
    costs a part of ASE's own time; ``brellix.neighborlist``'s functions
    keep their own order). Also the extxyz functions of
    ``ase.io.extxyz``: ``read_xyz``/``read_extxyz`` and
    ``write_xyz``/``write_extxyz`` (behind ``ase.io.read``/``ase.io.write``
    with ``format="extxyz"``; like ASE's, they take a path or an open file)
    and ``iread_xyz``; and ``ase.io.read`` and ``ase.io.iread``, which then
    hand an integer index of an extxyz file to brellix as an integer, so that
    one out of range names the file and its frame count: ``ase.io.read``
    raises ``brellix.io.FrameOutOfRange``, both the ``StopIteration`` ASE's
    read raises and an ``IndexError``; ``ase.io.iread`` raises
    ``FrameIndexOutOfRange``, an ``IndexError``, where ASE's yields nothing
    (other formats and indices go to ASE's own functions unchanged).
    Results stay the same, except where the README's "Differences from
    ASE" says otherwise; ``unpatch_ase()`` restores the
    originals. Code that imported the functions by name before the call
    keeps its own references.
    """
    install(_targets())


def unpatch_ase():
    """Undo ``patch_ase()``."""
    restore()
