#!/usr/bin/env bash
# Builds the coverage preset (clang source-based coverage), runs every test
# suite with it, merges the profiles and prints the line and branch coverage
# of each file of the plug-ins, the frame, the host library and the host
# (registry and tool). The figures are for finding what no test reaches;
# there is no target to meet.
#
#   scripts/coverage.sh            # build, test, report
#   JOBS=2 scripts/coverage.sh     # fewer parallel jobs (default 4)
# The full llvm-cov report stays in build/coverage/coverage.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-4}
build=build/coverage
profdata=${LLVM_PROFDATA:-llvm-profdata-14}
cov=${LLVM_COV:-llvm-cov-14}

cmake --preset coverage >/dev/null
cmake --build --preset coverage -j "$jobs"
rm -rf "$build/profiles"
mkdir -p "$build/profiles"
# The test preset names the profile files (one per process and module);
# a failing test still leaves its profile, so report on whatever ran.
ctest --preset coverage -j "$jobs" >"$build/ctest.log" 2>&1 || echo "coverage: some tests failed (see $build/ctest.log)" >&2
tail -n 3 "$build/ctest.log"
"$profdata" merge -sparse "$build"/profiles/*.profraw -o "$build/merged.profdata"

# Every instrumented program and module: test programs, the tool, the
# plug-ins and the host library.
objects=()
for f in "$build"/bin/* "$build"/bin/translators/*.so "$build"/lib/*.so* "$build"/tests/translators/*.so; do
  [ -f "$f" ] && [ ! -L "$f" ] && objects+=(-object "$f")
done
objects=("${objects[@]:1}") # the first one is named without -object
# The plug-ins this build made (CORVINEL_FORMATS), then the rest of the tree.
read -r -a formats <<<"$(sed -n 's/^CORVINEL_FORMATS:STRING=//p' "$build/CMakeCache.txt" | tr ';' ' ')"
sources=("${formats[@]}" common pages corvinel/src corvinel/include host)
"$cov" report -instr-profile "$build/merged.profdata" "${objects[@]}" "${sources[@]}" >"$build/coverage.txt"
"$cov" export -summary-only -instr-profile "$build/merged.profdata" "${objects[@]}" "${sources[@]}" |
  python3 -c '
import json, os, sys
root = os.getcwd() + "/"
data = json.load(sys.stdin)["data"][0]
def pct(s):
    return "%5.1f%%" % s["percent"] if s["count"] else "    -"
rows = sorted(data["files"], key=lambda f: f["filename"])
width = max(len(f["filename"].replace(root, "")) for f in rows + [{"filename": "TOTAL"}])
print("%-*s  %14s  %16s" % (width, "file", "lines", "branches"))
for f in rows + [{"filename": "TOTAL", "summary": data["totals"]}]:
    s = f["summary"]
    print("%-*s  %6s %7s  %6s %9s" % (width, f["filename"].replace(root, ""), pct(s["lines"]),
          "%d/%d" % (s["lines"]["covered"], s["lines"]["count"]), pct(s["branches"]),
          "%d/%d" % (s["branches"]["covered"], s["branches"]["count"])))
'
