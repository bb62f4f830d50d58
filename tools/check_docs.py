"""Checks that the files, folders and modules that ARCHITECTURE.md and the
README's "Layout" section name exist, so that the maps of the code cannot
drift from it.

In those texts, a `quoted` token with a "/" is a path, relative to the
repository or to a folder named before it on the same line (a bare folder
name such as `src/` must be some folder of the tree); a token with a file
suffix and no "/" is a file somewhere in the tree; `.SUFFIX` is a suffix
some file has; `brellix.NAME...` names a module of the package (its first
NAME); `_NAME` is a module of the package (python/brellix/_NAME.py or a
compiled module defined in modules/) or the suffix of a compiled function.
Run from anywhere: python tools/check_docs.py
"""

from __future__ import annotations

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE = ROOT / "python" / "brellix"
SUFFIXES = (".py", ".pyi", ".cpp", ".hpp", ".sh", ".md", ".txt", ".toml")


def layout_section(readme: str) -> str:
    match = re.search(r"^## Layout\n(.*?)(?=^## |\Z)", readme, re.S | re.M)
    if not match:
        raise SystemExit("README.md has no '## Layout' section")
    return match.group(1)


def compiled_modules() -> set[str]:
    """_name for every modules/<domain>/<name>.cpp that defines a module."""
    found = set()
    for path in (ROOT / "modules").glob("*/*.cpp"):
        found.update(re.findall(r"BX_MODULE\((_\w+),", path.read_text()))
    return found


def tree_files() -> list[pathlib.Path]:
    skip = {".git", "build", "dist"}
    return [p for p in ROOT.rglob("*")
            if not any(part in skip or part.startswith(".venv") for part in
                       p.relative_to(ROOT).parts)]


def problems(text: str, where: str) -> list[str]:
    out = []
    compiled = compiled_modules()
    files = tree_files()
    names = {p.name for p in files}
    folders = {p.name for p in files if p.is_dir()}
    stubs = " ".join(p.read_text() for p in PACKAGE.glob("_*.pyi"))

    def is_module(name: str) -> bool:
        return (PACKAGE / f"{name}.py").exists() or (PACKAGE / name / "__init__.py").exists() \
            or name in compiled

    for line in text.splitlines():
        bases = [ROOT]
        for token in re.findall(r"`([^`\s]+)`", line):
            token = token.rstrip(",.;:()")
            if "<" in token or "*" in token:
                continue  # a pattern, not a path
            if token.startswith("brellix."):
                if not is_module(token.split(".")[1]):
                    out.append(f"{where}: module {token} does not exist")
            elif re.fullmatch(r"_[a-z][a-z_]*", token):
                if not (is_module(token) or re.search(rf"def \w+{token}\(", stubs)):
                    out.append(f"{where}: module {token} does not exist")
            elif re.fullmatch(r"\.[a-z]+", token):
                if not any(n.endswith(token) for n in names):
                    out.append(f"{where}: no file ends in {token}")
            elif "/" in token:
                hit = next((b / token for b in bases if (b / token).exists()), None)
                if hit is None and re.fullmatch(r"[\w.]+/", token) and token[:-1] in folders:
                    continue  # a folder name of the tree, such as src/
                if hit is None:
                    out.append(f"{where}: {token} does not exist")
                elif hit.is_dir():
                    bases.append(hit)
            elif token.endswith(SUFFIXES) and token not in names:
                out.append(f"{where}: {token} does not exist")
    return out


def main() -> int:
    found = problems((ROOT / "ARCHITECTURE.md").read_text(), "ARCHITECTURE.md")
    found += problems(layout_section((ROOT / "README.md").read_text()), "README.md Layout")
    for problem in found:
        print(problem)
    print(f"docs: {len(found)} missing names")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
