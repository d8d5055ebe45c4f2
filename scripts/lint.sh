#!/usr/bin/env bash
# The committed tooling, enforced (`make lint`, part of `make test`):
#   1. clang-format --dry-run -Werror with .clang-format over the C++ sources
#      in src, tests, tools, bench and fuzz;
#   2. clang-tidy with .clang-tidy over the project's own translation units in
#      the compile database of a built tree (generated and third-party code
#      left out); every finding is an error.
#
#   scripts/lint.sh [build-dir]        (default: build; JOBS sets parallelism)
# `make format` rewrites the sources in the committed style.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
jobs=${JOBS:-2}
dirs=(src tests tools bench fuzz)

# Tracked files when this is a git checkout, else whatever the folders hold.
sources() {
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$root" ls-files -- "${dirs[@]}"
  else
    (cd "$root" && find "${dirs[@]}" -type f)
  fi | grep -E '\.(cpp|cc|h|hpp)$' || true
}

status=0

mapfile -t files < <(sources)
echo "== clang-format: ${#files[@]} files"
unformatted=()
for f in "${files[@]}"; do
  if ! clang-format --style=file --dry-run -Werror "$root/$f" >/dev/null 2>&1; then
    unformatted+=("$f")
  fi
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "FAILED: ${#unformatted[@]} file(s) differ from .clang-format (make format rewrites them):"
  printf '  %s\n' "${unformatted[@]}"
  status=1
fi

if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: $build/compile_commands.json is missing; build first (make build)" >&2
  exit 1
fi
own="^$root/(src|tests|tools|bench)/"
count=$(grep -cE "\"file\": \"$root/(src|tests|tools|bench)/" "$build/compile_commands.json" || true)
echo "== clang-tidy: $count translation units, $jobs jobs"
log=$build/clang-tidy.log
if run-clang-tidy -p "$build" -j "$jobs" -quiet -header-filter="$own" "$own" >"$log" 2>&1; then
  echo "   clean"
else
  # Each finding once (a finding in a header shows up once per file that
  # includes it), with its source line, without the command lines and counts.
  sed 's/\x1b\[[0-9;]*m//g' "$log" | awk '
    /(warning|error): / { show = !seen[$0]++ ; if (show) print; next }
    /^clang-tidy|warnings? generated|^Suppressed|^Use -header-filter|^[0-9]+ warnings? treated/ { show = 0; next }
    show { print }'
  echo "FAILED: clang-tidy findings above (full log: $log)"
  status=1
fi
exit $status
