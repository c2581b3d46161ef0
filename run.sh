#!/usr/bin/env bash
# Builds the release preset, then converts the given image files (or, with
# none, every bundled sample) to PNG in ./out/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/install-deps.sh"
if [ -d "$here/build/release" ]; then
  echo "building the release preset in $here/build/release..." >&2
else
  echo "building the release preset in $here/build/release (a first build takes about 45 s)..." >&2
fi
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
