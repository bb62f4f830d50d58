"""The ``ase.ioformats`` entry point: ``ase.io.read(..., format="brellix-extxyz")``."""

from ase.utils.plugins import ExternalIOFormat

brellix_extxyz = ExternalIOFormat(
    desc="Extended XYZ file (brellix compiled atom blocks)",
    code="+F",
    module="brellix.io",
)
