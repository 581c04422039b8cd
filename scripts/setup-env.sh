# Shared set-up of scripts/test.sh and scripts/run.sh (sourced, not run).
# Everything here is idempotent: a step that is already done costs a check.
# Knobs: PYTHON (interpreter to make .venv from), VONTA_VENV (default .venv).

# pip's cache, Jupyter's runtime folder and Chromium's profile live under HOME;
# a bare CI environment may not set it.
if [ -z "${HOME:-}" ]; then
  HOME=$(getent passwd "$(id -u)" | cut -d: -f6)
  export HOME
fi

VENV=${VONTA_VENV:-.venv}
case $VENV in /*) ;; *) VENV=$PWD/$VENV ;; esac
PY="$VENV/bin/python"

say() { printf '== %s\n' "$*" >&2; }

# Package mirrors fail now and then; one more try after a pause.
retry() { "$@" || { sleep 5; "$@"; }; }

# Run as root, or through sudo for a developer's own account.
as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else echo "root is needed to run: $*" >&2; return 1; fi
}

missing_debs() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || printf '%s ' "$p"
  done
}

# Installs the Debian packages that are not installed yet. Daemons that the
# packages would start are held back: the tests start their own servers on
# throw-away data folders, and a system server would only hold the ports.
ensure_debs() {
  local missing
  missing=$(missing_debs "$@")
  [ -z "$missing" ] && return 0
  say "installing Debian packages: $missing"
  local blocker=/usr/sbin/policy-rc.d made=""
  if [ ! -e "$blocker" ]; then
    as_root sh -c "printf '#!/bin/sh\nexit 101\n' > $blocker && chmod +x $blocker"
    made=1
  fi
  retry as_root apt-get update -qq || { [ -n "$made" ] && as_root rm -f "$blocker"; return 1; }
  local rc=0
  # shellcheck disable=SC2086
  retry as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing \
    >/dev/null || rc=$?
  if [ -n "$made" ]; then as_root rm -f "$blocker"; fi
  return $rc
}

# A CPython 3.11 that can make a venv and build extensions (has Python.h).
usable_python() {
  "$1" - <<'PYEOF' 2>/dev/null
import os, sys, sysconfig, ensurepip, venv
assert sys.version_info[:2] == (3, 11)
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
print(sys.executable)
PYEOF
}

find_python() {
  local c exe
  for c in ${PYTHON:-} python3.11 /usr/bin/python3.11; do
    command -v "$c" >/dev/null 2>&1 || continue
    exe=$(usable_python "$c") && { echo "$exe"; return 0; }
  done
  return 1
}

ensure_build_tools() {
  command -v c++ >/dev/null 2>&1 || ensure_debs g++
  # The build copies the pinned browser assets from npm (scripts/web-assets.sh).
  command -v npm >/dev/null 2>&1 || ensure_debs npm
  if ! find_python >/dev/null; then
    ensure_debs python3.11 python3.11-venv python3.11-dev
  fi
}

ensure_venv() {
  # A venv left half-made (no pip) or whose interpreter went away is made anew.
  if [ -x "$PY" ] && "$PY" -c 'import sys, pip; assert sys.version_info[:2] == (3, 11)' 2>/dev/null; then
    return 0
  fi
  local base
  base=$(find_python) || { echo "no usable CPython 3.11 found" >&2; return 1; }
  say "creating $VENV from $base"
  rm -rf "$VENV"
  "$base" -m venv "$VENV"
}

pip_c() { "$PY" -m pip --disable-pip-version-check -q "$@" -c constraints.txt; }

# The build back-end and its tools, at the pinned versions, so that the
# package builds without isolation (reusing the cached build folder).
install_build_deps() {
  local reqs
  reqs=$("$PY" -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))')
  # pip itself first: an interpreter's bundled pip may be too old for the
  # options used below (-C config settings).
  pip_c install pip
  # shellcheck disable=SC2086
  pip_c install $reqs
}

# Builds and installs the package (and the dependencies of the given extras).
# Extra arguments go to pip (e.g. -C build-dir=... -C cmake.define.X=ON).
# Two steps, because they need different build environments: third-party
# dependencies first, with pip's build isolation, so that one that comes as a
# source distribution (stringcase) builds with the setuptools and wheel it
# asks for rather than the venv's bundled setuptools (which has no
# bdist_wheel); then our own package without isolation, with the build tools
# installed by install_build_deps, so the cached build folder is reused.
# Nothing here may rely on pip's cache: .ci/run starts it empty, as a fresh
# machine has it, so a wheel built on an earlier run cannot hide a step.
install_package() {
  local extras=$1; shift
  local reqs
  reqs=$("$PY" - "$extras" <<'PYEOF'
import sys, tomllib
project = tomllib.load(open("pyproject.toml", "rb"))["project"]
reqs = list(project["dependencies"])
for extra in filter(None, sys.argv[1].split(",")):
    reqs += project["optional-dependencies"][extra]
print("\n".join(reqs))
PYEOF
)
  say "installing the pinned dependencies${extras:+ (with $extras)}"
  local IFS=$'\n'
  # shellcheck disable=SC2086
  retry pip_c install $reqs
  unset IFS
  say "building and installing vonta_shared"
  local t0=$SECONDS
  pip_c install --no-build-isolation --no-deps "$@" .
  say "built and installed in $((SECONDS - t0)) s"
}
