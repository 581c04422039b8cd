#!/usr/bin/env bash
# Installs the package (system build tools, .venv, pinned dependencies) and
# runs its main job.
# Usage: scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup-env.sh

ensure_build_tools
ensure_venv
install_build_deps
install_package ""

# Run from a neutral folder, so that the installed package is the one imported.
cd "${TMPDIR:-/tmp}"
# The main job; when the package can serve its web app, this becomes: exec "$PY" -m vonta_shared
exec "$PY" -c '
from vonta_shared._config import Config
from vonta_shared._utilities import Utilities
for name, value in Config().dict().items():
    print(f"{name} = {value!r}")
print("new id:", Utilities.get_new_id())
'
