#!/usr/bin/env bash
# Builds the engine with its C++ tests and the extension module in one tree,
# then runs ctest and pytest against that build.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD_DIR:-build/test}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -G Ninja -DVANTREO_TESTS=ON -DVANTREO_PYTHON=ON \
  -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$BUILD" -j "$JOBS"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS"
PYTHONPATH="$PWD/$BUILD/src/python${PYTHONPATH:+:$PYTHONPATH}" python3 -m pytest tests/python -q -p no:cacheprovider "$@"
