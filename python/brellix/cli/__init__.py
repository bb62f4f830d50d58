"""The ``brellix`` command (``brellix.cli:main``; also ``python -m brellix``):
``command`` parses the command line and runs ``bench``, ``neighbors`` and
``convert``; ``stats`` and ``stats_run`` are ``brellix stats``."""

from .command import main

__all__ = ["main"]
