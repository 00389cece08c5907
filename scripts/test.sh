#!/usr/bin/env bash
# Sets up, builds and runs every test: the layering check
# (scripts/check_layers.sh), the Release build (unit, end-to-end and
# BOINC tests, with the CUDA backend compiled when nvcc is present and the
# OpenCL backend run on PoCL's CPU device), a compile
# of the CUDA backend with CUDA 12 for sm_50..sm_70 (scripts/cuda12_check.sh), then the
# whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer, then a
# ThreadSanitizer build of the threaded tests (prime source, rendezvous,
# several workers, signals under load), and last the fuzz targets for a bounded
# time (scripts/fuzz.sh).
#
# A sanitizer finding fails its stage even where the test that ran the
# program would not notice (a child whose exit status is not checked): every
# report also goes to a log file under <build>/sanitizer-logs, and a stage
# with any such file fails after printing them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
jobs=$(nproc)

# Runs ctest in build dir $1 with the remaining arguments, then fails when a
# sanitizer wrote a report.
run_suite() {
  local dir=$1
  shift
  local start=$SECONDS status=0
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@") || status=$?
  echo "test.sh: $dir: ctest took $((SECONDS - start)) s"
  if [ -d "$dir/sanitizer-logs" ] && [ -n "$(ls -A "$dir/sanitizer-logs")" ]; then
    echo "test.sh: $dir: sanitizer reports:" >&2
    for f in "$dir"/sanitizer-logs/*; do
      echo "---- $f" >&2
      cat "$f" >&2
    done
    status=1
  fi
  return $status
}

sanitizer_logs() {
  rm -rf "$1/sanitizer-logs"
  mkdir -p "$1/sanitizer-logs"
  echo "$(pwd)/$1/sanitizer-logs/report"
}

# The rooms' order first: it needs no build (CTest runs it too).
scripts/check_layers.sh
scripts/build.sh build
run_suite build --timeout 600

# The CUDA backend compiled by CUDA 12's toolchain for the oldest GPUs it
# builds (sm_50..sm_70), which the CUDA 13 build above cannot cover.
scripts/cuda12_check.sh

# AddressSanitizer + UndefinedBehaviorSanitizer over the whole suite (no CUDA:
# the host backend runs the kernels). UBSan is built without recovery
# (CMakeLists.txt), so its first finding aborts the process; so do ASan's and
# LeakSanitizer's (abort_on_error), which a test checking the child's status
# sees at once, and the log files catch the rest.
# verify_asan_link_order=0: the BOINC tests preload their call probe in front
# of the BOINC library, ahead of the ASan runtime.
# The leak suppressions name two unit tests that set up the process-wide
# records (GPU worker records, file names from kvconfig.txt) once per case
# without freeing the previous ones; the program sets them up once.
scripts/build.sh build-asan -DKV_SANITIZE=address -DKV_CUDA=OFF -DKV_BENCH=OFF
log=$(sanitizer_logs build-asan)
# No OpenCL driver under the sanitizers: PoCL's threads and its LLVM do not
# run under their runtimes (ASan aborts at the exit of PoCL's threads, and
# LLVM's allocations count as leaks). The OpenCL tests then skip, saying so;
# the backend's paths without a device still run.
export OCL_ICD_VENDORS=/nonexistent
printf 'leak:test_gpu_engine.cpp\nleak:test_search_setup.cpp\n' >build-asan/lsan.supp
ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1:verify_asan_link_order=0:log_path=$log" \
LSAN_OPTIONS="suppressions=$(pwd)/build-asan/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$log" \
  run_suite build-asan --timeout 1200

# ThreadSanitizer: the prime source, the driver's threads and rendezvous, the
# host backend's pool under several workers, the confirmation helpers and the
# helper pool, runs under a thread limit, the device self-test (its lock and
# the host pool), and the signals under load.
# Limits (32 workers, but mostly the single-threaded 2^31 small-prime table)
# would add a minute here and are left to the other stages.
scripts/build.sh build-tsan -DKV_SANITIZE=thread -DKV_CUDA=OFF -DKV_BOINC=OFF -DKV_BENCH=OFF
log=$(sanitizer_logs build-tsan)
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$log" \
  run_suite build-tsan --timeout 1200 -R 'PrimeSource|RangeSieve\.StretchesInParts|Driver|Rendezvous|Worker|Signal|SignalsLoad|IdleWorkersReal|Confirm\.Helpers|helper_pool|thread_limits|SelfTest' -E '^Limits\.'

# libFuzzer targets (clang, ASan+UBSan): the number parser, the configuration
# file, the checkpoint reader and the two input file readers, 20 s each.
scripts/fuzz.sh 20
