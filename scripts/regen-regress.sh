#!/usr/bin/env bash
# Rewrites tests/regress/<format>/expected.tsv from what the plug-ins decode
# now (status, stream length and hash, last message), then shows the rows
# that changed. Review every changed row by hand before committing: each is
# a change in what a hostile file decodes to.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "${JOBS:-4}" --target regress_test
build/release/bin/regress_test --regenerate
git --no-pager diff --stat -- tests/regress
git --no-pager diff -U0 -- 'tests/regress/*/expected.tsv'
