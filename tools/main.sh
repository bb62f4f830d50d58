#!/usr/bin/env bash
# Builds brellix (Python 3.13, NumPy 2) and runs the main job: the brellix
# command `brellix bench` on built-in structures (the default here)
# beside ASE (arguments are passed on, e.g. `bash tools/main.sh neighbors F --cutoff 3`).
set -euo pipefail
source "$(dirname "$0")/venv.sh"
make_venv 3.13 "numpy>=2" >&2
cd "$ROOT"
[ $# -gt 0 ] || set -- bench   # the main job; `brellix` alone prints its usage
exec "$VENV_PY" -m brellix "$@"
