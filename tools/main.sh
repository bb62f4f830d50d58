#!/usr/bin/env bash
# Builds brellix (Python 3.13, NumPy 2) and runs the main job: with no
# arguments, a neighbor list of a built-in crystal beside ASE's.
set -euo pipefail
source "$(dirname "$0")/venv.sh"
make_venv 3.13 "numpy>=2" >&2
cd "$ROOT"
exec "$VENV_PY" -m brellix "$@"
