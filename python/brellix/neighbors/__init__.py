"""The neighbor-list functions behind ``brellix.neighborlist`` (their public
home): ``single`` (one structure, checked as ASE checks it), ``batch``
(many structures, or frames held as columns), ``cutoffs`` (several
cutoffs in one call) and ``skin_lists`` (ASE's ``NeighborList`` classes)."""
