#!/usr/bin/env bash
# Builds the package into build/dev/stage (importable with PYTHONPATH) and the
# test-only extension modules, reusing the build folder between runs.
# CMAKE_BUILD_PARALLEL_LEVEL bounds the parallel jobs (default: every core).
# Usage: scripts/dev-build.sh [python]   (default: .venv/bin/python, then python3)
set -euo pipefail
cd "$(dirname "$0")/.."
py=${1:-}
if [ -z "$py" ]; then
  if [ -x .venv/bin/python ]; then py=.venv/bin/python; else py=$(command -v python3); fi
fi
py=$(cd "$(dirname "$py")" && pwd)/$(basename "$py")
gen=()
command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
[ -x "$(dirname "$py")/ninja" ] && gen=(-G Ninja -DCMAKE_MAKE_PROGRAM="$(dirname "$py")/ninja")
# No link-time optimisation here: it makes every rebuild relink for about
# 20 s and changes nothing the tests can see (see CMakeLists.txt). A build
# folder configured before that rule is configured again, once.
if [ ! -f build/dev/CMakeCache.txt ] || ! grep -q '^CMAKE_INTERPROCEDURAL_OPTIMIZATION:' build/dev/CMakeCache.txt; then
  cmake -S . -B build/dev "${gen[@]}" -DPython_EXECUTABLE="$py" -DCMAKE_BUILD_TYPE=Release \
        -DVONTA_STAGE=ON -DVONTA_TEST_MODULES=ON -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF >/dev/null
fi
cmake --build build/dev -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
echo "stage: $(pwd)/build/dev/stage"
