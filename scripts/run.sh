#!/usr/bin/env bash
# Installs the package (system build tools, .venv, pinned dependencies) and
# runs its main job: the REST API with its web application and API docs,
# until Ctrl+C. It prints the root URL once the server listens.
# Runs in the caller's working folder, which holds the settings files
# (settings.toml, .secrets.toml) and the default SQLite file.
# Usage: scripts/run.sh
set -euo pipefail
workdir=$PWD
cd "$(dirname "$0")/.."
source scripts/setup-env.sh

ensure_build_tools
ensure_venv
install_build_deps
install_package ""

cd "$workdir"
# -P: the working folder stays off sys.path, so the installed package is the one imported.
exec "$PY" -P -m vonta_shared
