#!/usr/bin/env bash
# Builds the release preset and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
jobs=$(nproc)
cmake --preset release
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"
# The corpus tests skip, by name, without the real-world images; say so here,
# where it shows without -V.
corpus=$(sed -n 's/^CORVINEL_CORPUS_DIR:PATH=//p' build/release/CMakeCache.txt)
[ -d "$corpus" ] || echo "test.sh: corpus absent: $corpus (CORVINEL_CORPUS_DIR): the corpus tests were skipped" >&2
