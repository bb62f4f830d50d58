"""Checks the maps of the code both ways, so that they cannot drift from it:
the files, folders and modules that ARCHITECTURE.md and the README's
"Layout" section name exist, and every compiled entry and every public
name of brellix, brellix.io, brellix.neighborlist, brellix.dask and
brellix.data is named (in `quotes`) in ARCHITECTURE.md or the README.

In those texts, a `quoted` token with a "/" is a path, relative to the
repository, to the package (python/brellix) or to a folder named before it
on the same line (a bare folder
name such as `src/` must be some folder of the tree); a token with a file
suffix and no "/" is a file somewhere in the tree; `.SUFFIX` is a suffix
some file has; `brellix.NAME...` names a module of the package (its first
NAME, a module or a subpackage); `_NAME` is a module of the package (python/brellix/_NAME.py or a
compiled module defined in modules/) or the suffix of a compiled function.
Run from anywhere: python tools/check_docs.py
"""

from __future__ import annotations

import ast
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
        bases = [ROOT, PACKAGE]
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


def declared_all(path: pathlib.Path) -> list[str]:
    """The names of a module's (or a stub's) __all__, read without importing it."""
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, ast.Assign) and any(
                isinstance(t, ast.Name) and t.id == "__all__" for t in node.targets):
            return list(ast.literal_eval(node.value))
    raise SystemExit(f"{path} has no __all__")


def public_names() -> dict[str, list[str]]:
    """Every compiled entry (the __all__ of the compiled modules' stubs, which
    tests/test_stubs.py holds to the modules) and every public name of
    brellix, brellix.io, brellix.neighborlist, brellix.dask and brellix.data."""
    sources = {"brellix": PACKAGE / "__init__.py", "brellix.io": PACKAGE / "io" / "__init__.py",
               "brellix.neighborlist": PACKAGE / "neighborlist.py",
               "brellix.dask": PACKAGE / "dask.py",
               "brellix.data": PACKAGE / "data" / "__init__.py"}
    sources.update({f"brellix.{name}": PACKAGE / f"{name}.pyi"
                    for name in sorted(compiled_modules())})
    return {module: [n for n in declared_all(path) if not n.startswith("_")]
            for module, path in sources.items()}


def unnamed(texts: list[str]) -> list[str]:
    """The public names that no `quoted` token of the texts names (as NAME,
    module.NAME or NAME(...))."""
    tokens = set()
    for text in texts:
        for token in re.findall(r"`([^`]+)`", text):
            tokens.update(re.findall(r"[A-Za-z_]\w*", token))
    return [f"{module}.{name} is named in neither ARCHITECTURE.md nor README.md"
            for module, names in public_names().items() for name in names if name not in tokens]


def main() -> int:
    architecture = (ROOT / "ARCHITECTURE.md").read_text()
    readme = (ROOT / "README.md").read_text()
    found = problems(architecture, "ARCHITECTURE.md")
    found += problems(layout_section(readme), "README.md Layout")
    found += unnamed([architecture, readme])
    for problem in found:
        print(problem)
    print(f"docs: {len(found)} missing names")  # either way: named but absent, or unnamed
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
