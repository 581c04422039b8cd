#!/usr/bin/env bash
# The whole test suite, from a bare Debian machine: system packages, the
# virtual environment, the installed package with the test-only extension
# modules, the database servers, then pytest against the installed package.
# Usage: scripts/test.sh [pytest arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/setup-env.sh
started=$SECONDS

ensure_build_tools
# Servers and the browser the tests drive; fonts so that pages render text.
ensure_debs postgresql mariadb-server chromium fonts-liberation
ensure_venv
install_build_deps
# One build serves both: the wheel gets the package, and the same build folder
# keeps the test-only modules (never installed), which go on PYTHONPATH.
install_package test -C build-dir=build/tests -C cmake.define.VONTA_TEST_MODULES=ON
# Only these: a development build on an inherited PYTHONPATH would shadow the
# installed package. The venv's bin goes first on PATH for tests that start
# "python" or the Jupyter kernel as a subprocess.
export PYTHONPATH="$PWD/build/tests"
export PATH="$VENV/bin:$PATH"

if [ -f scripts/services.sh ]; then
  # Servers of this run only: their own data folder and free ports, so that
  # two checkouts testing at once neither share nor stop each other's servers.
  if [ -z "${VONTA_SERVICES_DIR:-}" ]; then
    VONTA_SERVICES_DIR=$(mktemp -d /tmp/vonta-services.XXXXXX)
    chmod 755 "$VONTA_SERVICES_DIR"  # the PostgreSQL server runs as postgres
    read -r VONTA_PG_PORT VONTA_MY_PORT < <("$PY" -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))')
    export VONTA_SERVICES_DIR VONTA_PG_PORT VONTA_MY_PORT
  fi
  trap 'bash scripts/services.sh stop >/dev/null 2>&1 || true' EXIT
  say "starting database servers"
  eval "$(bash scripts/services.sh start)"
fi
say "set-up took $((SECONDS - started)) s"

# The repository root holds no vonta_shared folder, and the pytest script
# (unlike python -m pytest) puts no working folder on sys.path: the package
# imported is the installed one.
# A bound on the whole run (CI stops at 90 minutes with set-up included): past
# it pytest is interrupted, and still reports what ran and what hung.
rc=0
timeout --foreground --signal=INT --kill-after=60 "${VONTA_SUITE_TIMEOUT:-70m}" "$VENV/bin/pytest" --durations=10 "$@" || rc=$?
exit $rc
