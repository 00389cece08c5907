#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, ASan and UBSan (no
# CUDA, no BOINC) and runs each for a bounded time:
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target: the first argument, else $KV_FUZZ_SECONDS, else 20.
# TARGETs: number_parse config_file checkpoint abcd newpgen factor_line (default: all).
# Build directory: $KV_FUZZ_BUILD, else build-fuzz; parallel compile jobs:
# $KV_FUZZ_JOBS, else all processors. Each target starts from
# its seeds (tests/fuzz/corpus/NAME) and from what earlier runs in the same
# build directory added (BUILD/corpus/NAME); an input that fails is saved in
# BUILD/findings/NAME/ and its log is BUILD/logs/NAME.log.
# Prints for each target the executions run and whether anything was found;
# exits 1 when a target found something or could not run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-${KV_FUZZ_SECONDS:-20}}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(number_parse config_file checkpoint abcd newpgen factor_line)
build=${KV_FUZZ_BUILD:-build-fuzz}
case $build in /*) ;; *) build=$root/$build ;; esac

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found (scripts/setup.sh installs clang and libclang-rt-14-dev)" >&2
  exit 1
fi
mkdir -p "$build"
echo "fuzz: building the targets in $build"
if ! { CC=clang CXX=clang++ cmake -S tests/fuzz -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$build" -j "${KV_FUZZ_JOBS:-$(nproc)}"; } >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log" >&2
  echo "fuzz: the build failed (log: $build/build.log)" >&2
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
failed=0
for t in "${targets[@]}"; do
  bin=$build/fuzz_$t
  if [ ! -x "$bin" ]; then
    echo "fuzz_$t: no such target" >&2
    failed=1
    continue
  fi
  corpus=$build/corpus/$t findings=$build/findings/$t log=$build/logs/$t.log
  mkdir -p "$corpus" "$findings" "$build/logs"
  args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 -max_len=4096
        -artifact_prefix="$findings/")
  [ -f "tests/fuzz/$t.dict" ] && args+=(-dict="$root/tests/fuzz/$t.dict")
  rc=0
  KV_FUZZ_WORKDIR=$build/work/$t "$bin" "${args[@]}" "$corpus" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  execs=$(grep -a -m1 '^stat::number_of_executed_units:' "$log" | awk '{print $2}' || true)
  if [ -z "$execs" ]; then
    execs=$(grep -a -o '#[0-9]*' "$log" | tail -n 1 | tr -d '#' || true)
  fi
  artifact=$(grep -a -o "Test unit written to .*" "$log" | tail -n 1 | sed 's/Test unit written to //' || true)
  if [ "$rc" -eq 0 ]; then
    echo "fuzz_$t: ${execs:-0} executions in ${seconds}s, nothing found"
  else
    failed=1
    echo "fuzz_$t: FOUND a failure after ${execs:-?} executions (exit $rc)${artifact:+; input: $artifact}"
    grep -a -A 25 -m1 -E '^==[0-9]+==ERROR|runtime error|==fuzz== check failed|ERROR: libFuzzer' "$log" | head -n 40 | sed 's/^/  /'
    echo "  log: $log"
  fi
done
exit "$failed"
