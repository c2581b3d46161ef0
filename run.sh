#!/usr/bin/env bash
# Builds the release preset, then converts the given image files (or, with
# none, every bundled sample) to PNG in ./out/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/install-deps.sh"
echo "building the release preset in $here/build/release (the first build takes about 45 s)..." >&2
cmake -S "$here" --preset release >/dev/null
cmake --build "$here/build/release" -j "$(nproc)" >/dev/null
inputs=("$@")
if [ ${#inputs[@]} -eq 0 ]; then
  mapfile -t inputs < <(find "$here/samples" -type f ! -name '*.py' ! -name '*.md' | sort)
fi
echo "the tool: $here/build/release/bin/corvinel-translate" >&2
mkdir -p out
marker=$(mktemp)
status=0
"$here/build/release/bin/corvinel-translate" convert "${inputs[@]}" --out-dir out || status=$?
find out -maxdepth 1 -name '*.png' -newer "$marker" | sort
rm -f "$marker"
exit $status
