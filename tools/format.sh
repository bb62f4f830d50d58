#!/usr/bin/env bash
# Rewrites the C++ sources in place with the pinned clang-format and the
# tree's .clang-format (the generated Unicode tables are left alone), the
# same files and version tools/run_lint.sh checks. Python is not
# reformatted: only `ruff check` is used (see [tool.ruff] in pyproject.toml);
# `ruff check --fix` applies its safe fixes.
#   bash tools/format.sh            # every C++ source in the tree
#   bash tools/format.sh FILE...    # just these files
set -euo pipefail
source "$(dirname "$0")/venv.sh"
cd "$ROOT"

CLANG_FORMAT_VERSION=$(sed -n 's/^CLANG_FORMAT_VERSION=//p' tools/run_lint.sh)
CLANG_FORMAT="$ROOT/.venv-lint/bin/clang-format"
if [ "$("$CLANG_FORMAT" --version 2>/dev/null | grep -o '[0-9][0-9.]*' | head -n 1)" \
     != "$CLANG_FORMAT_VERSION" ]; then
    # Only the tool is needed here, not a build of the package.
    py=$(find_python 3.13)
    [ -x "$ROOT/.venv-lint/bin/python" ] || "$py" -m venv "$ROOT/.venv-lint"
    "$ROOT/.venv-lint/bin/python" -m pip install -q --disable-pip-version-check \
        "clang-format==$CLANG_FORMAT_VERSION"
fi

if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc' \
                            | grep -zv '^extxyz/src/unicode_tables\.hpp$')
fi
"$CLANG_FORMAT" -i "${files[@]}"
echo "formatted ${#files[@]} files with clang-format $CLANG_FORMAT_VERSION"
