"""What ``patch_ase()`` replaced: ASE's own functions, kept to be put back
and to be called where brellix hands a call to ASE."""

from __future__ import annotations

ORIGINALS: dict = {}  # (module, name) -> ASE's own object


def install(targets) -> None:
    """Sets each (module, name) of `targets` to its replacement, keeping
    the original (the first one, when patched twice)."""
    for module, name, replacement in targets:
        ORIGINALS.setdefault((module, name), getattr(module, name))
        setattr(module, name, replacement)


def restore() -> None:
    """Puts every original back."""
    for (module, name), original in ORIGINALS.items():
        setattr(module, name, original)
    ORIGINALS.clear()


def ase_original(module, name: str):
    """ASE's own `name` of `module`, also while ``patch_ase()`` has replaced it."""
    return ORIGINALS.get((module, name), getattr(module, name))
