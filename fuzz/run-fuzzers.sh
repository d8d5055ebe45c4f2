#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a bounded time on a scratch
# copy of its seed corpus (the committed corpus never grows here), JOBS
# targets at a time (default 2).
#
#   bash fuzz/run-fuzzers.sh [build-dir] [seconds-per-target] [target...]
#
# Fails when a target finds a crash, a broken invariant, a leak, a sanitizer
# report or a timeout; the input that did it is kept in
# <build-dir>/fuzz-artifacts/<target>/. Prints per target the executions and
# the coverage libFuzzer reached (cov: edges, ft: features).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="${1:-build-fuzz}"
seconds="${2:-30}"
shift $(( $# > 2 ? 2 : $# ))
case "$build" in /*) ;; *) build="$root/$build" ;; esac

# Longest input per target, suited to what it stands for.
max_len_of() {
  case "$1" in
    fuzz_text_to_int) echo 64 ;;       # a field text
    fuzz_dotted_quad) echo 64 ;;       # an address text
    fuzz_frame) echo 254 ;;            # 249-byte block or 237-byte reply, 5 control bytes
    fuzz_block) echo 512 ;;            # 14 field texts, mode and time
    fuzz_settings) echo 4096 ;;        # a settings file
    fuzz_protected_line) echo 512 ;;   # one protected password line
    fuzz_csv) echo 2048 ;;             # a plan or report of a few rows
    *) echo 4096 ;;
  esac
}

# Rows of `cmake --build` output are long; keep them in a log.
mkdir -p "$build"
echo "== configuring the fuzz build in $build"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQ7R4_BUILD_FUZZ=ON -DQ7R4_BUILD_APP=OFF -DQ7R4_BUILD_TESTS=OFF -DQ7R4_BUILD_BENCH=OFF \
  -DQ7R4_WERROR=OFF -DQ7R4_SANITIZE=address,undefined \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >"$build/fuzz-configure.log" 2>&1 ||
  { cat "$build/fuzz-configure.log"; exit 1; }

mapfile -t all < <(grep -v '^$' "$build/fuzz-targets.txt" || true)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all[@]}"); fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "run-fuzzers: the fuzz build lists no targets ($build/fuzz-targets.txt)" >&2
  exit 1
fi

echo "== building ${targets[*]}"
cmake --build "$build" -j "${JOBS:-2}" --target "${targets[@]}" >"$build/fuzz-build.log" 2>&1 ||
  { tail -n 60 "$build/fuzz-build.log"; exit 1; }

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# One target on a scratch copy of its corpus; its summary line goes to
# <build>/fuzz-<target>.result, with FAILED at its end when it failed.
run_one() {
  local t="$1" corpus scratch artifacts log max_len status execs last cov ft corp line
  corpus="$here/corpus/${t#fuzz_}"
  scratch="$(mktemp -d)"
  if [ -d "$corpus" ]; then cp -r "$corpus/." "$scratch/"; fi
  artifacts="$build/fuzz-artifacts/$t"
  mkdir -p "$artifacts"
  log="$build/fuzz-$t.log"
  max_len="$(max_len_of "$t")"
  echo "== $t: ${seconds}s, max_len $max_len, $(ls "$scratch" | wc -l) seeds"
  status=0
  "$build/fuzz/$t" "$scratch" -max_total_time="$seconds" -max_len="$max_len" \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" >"$log" 2>&1 || status=$?
  rm -rf "$scratch"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  # The last status line of libFuzzer: "#N <event> cov: C ft: F corp: ..."
  last="$(grep -E '^#[0-9]+' "$log" | grep 'cov:' | tail -n 1 || true)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")"
  corp="$(sed -n 's/.* corp: \([0-9]*\/[0-9A-Za-z]*\).*/\1/p' <<<"$last")"
  line="$(printf '%-22s execs %-10s cov %-6s ft %-6s corpus %s' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}")"
  if [ "$status" -ne 0 ]; then line="$line  FAILED (exit $status)"; fi
  echo "$line" >"$build/fuzz-$t.result"
}

# As many targets at once as there are jobs (JOBS, default 2): each is one
# process on one core.
parallel="${JOBS:-2}"
for t in "${targets[@]}"; do
  rm -f "$build/fuzz-$t.result"
  run_one "$t" &
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
done
wait

failed=()
summary=()
for t in "${targets[@]}"; do
  line="$(cat "$build/fuzz-$t.result" 2>/dev/null || echo "$t  FAILED (no result)")"
  if [[ "$line" == *FAILED* ]]; then
    log="$build/fuzz-$t.log"
    echo "FAILED: $t; log $log, inputs in $build/fuzz-artifacts/$t"
    grep -E 'ERROR|SUMMARY|runtime error|==[0-9]+==|abort|Abrt|deadly' "$log" | head -n 20 || true
    tail -n 30 "$log"
    failed+=("$t")
  fi
  summary+=("$line")
done

echo "== fuzz summary (${seconds}s each)"
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "${#failed[@]} fuzz target(s) failed: ${failed[*]}"
  exit 1
fi
echo "all ${#targets[@]} fuzz targets ran clean"
