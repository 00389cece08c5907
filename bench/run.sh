#!/usr/bin/env bash
# Benchmarks of korvane-cuda on the host device: builds a Release tree in
# build-bench/ and prints tables of figures (it never asserts; a failed run is
# shown as FAILED in its table and the script goes on).
#
#   bash bench/run.sh            full mode (434 s of runs measured on 15 cores)
#   bash bench/run.sh --quick    quick mode: short ranges, a smoke check (~30 s)
#   KV_BENCH_MODE=quick bash bench/run.sh     the same
#
# Other environment knobs: KV_BENCH_BUILD (build dir, default build-bench),
# KV_BENCH_TARGET (seconds per all-core run), KV_BENCH_REPS (repetitions of
# each table-2 run, best wall kept; full 2, quick 1), KV_BENCH_KEEP=0 (remove the work
# dir with the logs of every run at the end; kept by default), KV_BENCH_SKIP_BUILD=1,
# KV_BENCH_TABLES (the tables to run, e.g. "2 2d 8"; default all; 3, 4, 6 and
# 8 use table 2's runs), KV_BENCH_WORKLOADS (table 2's workloads, e.g. "W1 W2 W3").
# See bench/README.md for what each table means.
# Longer than most files: one script builds once and prints every table, so
# that all the figures come from the same build and machine state.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
ROOT=$PWD
MODE=${KV_BENCH_MODE:-full}
for a in "$@"; do
  case $a in
    --quick | quick) MODE=quick ;;
    --full | full) MODE=full ;;
    -h | --help) sed -n '2,17p' "$0"; exit 0 ;;
    *) echo "bench/run.sh: unknown argument $a (use --quick or --full)" >&2; exit 2 ;;
  esac
done
BUILD=${KV_BENCH_BUILD:-$ROOT/build-bench}
T_START=$(date +%s)

# ---- build ----------------------------------------------------------------
if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null; then
  bash scripts/setup.sh || { echo "bench: cmake/g++ missing and scripts/setup.sh failed" >&2; exit 1; }
fi
if [ "${KV_BENCH_SKIP_BUILD:-0}" != 1 ]; then
  echo "Building (Release, host backend only) in $BUILD ..."
  mkdir -p "$BUILD"
  # CUDA off: the figures are those of the host device (kernels on the CPU),
  # whatever GPU the machine may have. Tests and the BOINC build are not needed.
  if ! cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKV_BENCH=ON -DKV_TESTS=OFF \
      -DKV_CUDA=OFF -DKV_BOINC=OFF >"$BUILD/bench-configure.log" 2>&1; then
    cat "$BUILD/bench-configure.log" >&2; echo "bench: configure failed" >&2; exit 1
  fi
  targets=(korvane-cuda kv-bench-tool kv-bench-null korvane-verify kv-bench-verify-lines)
  grep -q 'kv-bench-primes is not built' "$BUILD/bench-configure.log" || targets+=(kv-bench-primes)
  if ! cmake --build "$BUILD" -j "$(nproc)" --target "${targets[@]}" >"$BUILD/bench-build.log" 2>&1; then
    tail -40 "$BUILD/bench-build.log" >&2; echo "bench: build failed" >&2; exit 1
  fi
  rm -f "$BUILD/bench-configure.log" "$BUILD/bench-build.log"
fi
KV=$BUILD/korvane-cuda
NULLKV=$BUILD/bench/kv-bench-null
TOOL=$BUILD/bench/kv-bench-tool
PRIMES=$BUILD/bench/kv-bench-primes
for f in "$KV" "$NULLKV" "$TOOL"; do
  [ -x "$f" ] || { echo "bench: $f missing" >&2; exit 1; }
done

# ---- mode -------------------------------------------------------------------
if [ "$MODE" = quick ]; then
  T_ALL=${KV_BENCH_TARGET:-1}; T_ONE=0.7; T_PS=0.5; PILOT_MIN=0.15; ABCD_MB=10; CKPT_REPS=1; REPS=${KV_BENCH_REPS:-1}; PRIME_ARGS=(--quick)
else
  T_ALL=${KV_BENCH_TARGET:-10}; T_ONE=6; T_PS=4; PILOT_MIN=0.5; ABCD_MB=100; CKPT_REPS=2; REPS=${KV_BENCH_REPS:-2}; PRIME_ARGS=()
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kvbench.XXXXXX")
NCPU=$("$TOOL" ncpus)
ALL_CPUS=$("$TOOL" cpus "$NCPU")
ONE_CPU=$("$TOOL" cpus 1)
HAVE_TASKSET=1
command -v taskset >/dev/null || HAVE_TASKSET=0

# ---- helpers ----------------------------------------------------------------
calc() { awk "BEGIN { print $1 }"; }           # float arithmetic
fmt() { awk -v x="$2" "BEGIN { printf \"$1\", x }"; }
# Rounds down to 1, 1.5, 2, 3, 5 or 7 times a power of ten (an integer).
nice_span() {
  awk -v x="$1" 'BEGIN { if (x < 1e5) x = 1e5; e = 1; while (e * 10 <= x) e *= 10; m = x / e;
    split("7 5 3 2 1.5 1", c, " "); for (i = 1; i <= 6; i++) if (m >= c[i]) { printf "%.0f\n", c[i] * e; exit } }'
}
# A p range in short scientific form: 1.5e7.
sci() { awk -v x="$1" 'BEGIN { s = sprintf("%.3g", x); sub(/e\+0*/, "e", s); print s }'; }
# The same with two digits, as the guide shows its speeds: 4.5e7.
sci2() { awk -v x="$1" 'BEGIN { s = sprintf("%.1e", x); sub(/e\+0*/, "e", s); print s }'; }
hr() { printf '%*s\n' "${1:-100}" '' | tr ' ' '-'; }
section() { echo; echo "== $1"; echo "   (load average now: $(cut -d' ' -f1-3 /proc/loadavg))"; }
# want TABLE: true when KV_BENCH_TABLES is unset or names the table.
want() { [ -z "${KV_BENCH_TABLES:-}" ] || [[ " ${KV_BENCH_TABLES//,/ } " == *" $1 "* ]]; }

# run_cmd NAME CPULIST PROGRAM ARGS... : runs the command as given in a fresh
# directory of its own, pinned with taskset, and sets R_WALL R_USER R_SYS R_RSS
# R_STATUS R_LOG, and the CPU seconds of the first thread the process creates
# (R_TWORK) and of all its later threads (R_TPOOL).
RUNS=0
run_cmd() {
  local name=$1 cpus=$2; shift 2
  RUNS=$((RUNS + 1))
  local dir
  dir=$WORK/runs/$(printf '%03d' $RUNS)-$name
  mkdir -p "$dir"
  R_LOG=$dir/log
  local pin=()
  [ "$HAVE_TASKSET" = 1 ] && pin=(taskset -c "$cpus")
  (cd "$dir" && rm -f kvcheck*.txt kvfactors.txt &&
    "${pin[@]}" "$TOOL" run "$dir/stats" -- "$@" >"$R_LOG" 2>&1)
  R_WALL=0 R_USER=0 R_SYS=0 R_RSS=0 R_STATUS=255 R_TWORK=0 R_TPOOL=0
  if [ -f "$dir/stats" ]; then
    local S_wall_s=0 S_user_s=0 S_sys_s=0 S_maxrss_kb=0 S_status=255 S_first_cpu_s=0 S_rest_cpu_s=0
    eval "$(sed 's/\([a-z_]*\)=\([^ ]*\)/S_\1=\2;/g' "$dir/stats")"
    R_WALL=$S_wall_s R_USER=$S_user_s R_SYS=$S_sys_s R_RSS=$S_maxrss_kb R_STATUS=$S_status
    R_TWORK=$S_first_cpu_s R_TPOOL=$S_rest_cpu_s
  fi
}

# run_prog NAME CPULIST PROGRAM ARGS... : run_cmd of a korvane-style program
# with -t $RUN_T (default 1, one worker) and -q appended; also sets R_OK
# R_COUNT R_NSTEP R_SIEVE (sieve seconds), R_PPS_PROG (the program's own
# "p/sec" of the sieve period) and R_UTIL (its "Average processor
# utilization" of the sieve period, in cores).
run_prog() {
  local name=$1 cpus=$2; shift 2
  run_cmd "$name" "$cpus" "$@" -t "${RUN_T:-1}" -q
  R_COUNT=0 R_NSTEP=0 R_SIEVE=0 R_OK=0 R_PPS_PROG=0 R_UTIL=0
  R_COUNT=$(grep -ao '\bcount=[0-9]*,sum=' "$R_LOG" | tail -1 | sed 's/count=\([0-9]*\).*/\1/')
  R_NSTEP=$(grep -ao 'nstart=[0-9]*, nstep=[0-9]*' "$R_LOG" | tail -1 | sed 's/.*nstep=//')
  grep -aq 'nstep changed to 32' "$R_LOG" && R_NSTEP=32
  R_SIEVE=$(grep -ao 'init + [0-9.]* sieve) at [0-9]* p/sec' "$R_LOG" | head -1 | awk '{print $3}')
  R_PPS_PROG=$(grep -ao 'init + [0-9.]* sieve) at [0-9]* p/sec' "$R_LOG" | head -1 | awk '{print $6}')
  R_UTIL=$(grep -ao 'Average processor utilization: [0-9.]* (init), [0-9.]* (sieve)' "$R_LOG" | tail -1 | awk '{print $6}')
  : "${R_COUNT:=0}" "${R_NSTEP:=0}" "${R_SIEVE:=0}" "${R_PPS_PROG:=0}" "${R_UTIL:=0}"
  if [ "$R_STATUS" = 0 ] && grep -aq 'Elapsed time:' "$R_LOG"; then R_OK=1; fi
}
run_kv() { local name=$1 cpus=$2; shift 2; run_prog "$name" "$cpus" "$KV" "$@"; }
fail_text() { echo "FAILED status=$R_STATUS (log: $R_LOG)"; }

# calibrate NAME CPULIST PMIN ARGS... : sets RATE (p/sec of the sieve phase)
# from runs of growing span until one lasts PILOT_MIN seconds.
calibrate() {
  local name=$1 cpus=$2 pmin=$3; shift 3
  local span=1000000 tries=0
  RATE=0
  while [ $tries -lt 8 ]; do
    tries=$((tries + 1))
    run_kv "pilot-$name" "$cpus" -p "$pmin" -P $((pmin + span)) "$@"
    [ "$R_OK" = 1 ] || { echo "   pilot $name: $(fail_text)"; return 1; }
    local t=$R_SIEVE
    awk -v t="$t" 'BEGIN { exit !(t > 0) }' || t=$R_WALL
    if awk -v t="$t" -v m="$PILOT_MIN" 'BEGIN { exit !(t >= m) }'; then
      RATE=$(calc "$span / $t"); return 0
    fi
    # Grow towards twice the pilot time, by 2x to 64x.
    span=$(awk -v s="$span" -v t="$t" -v m="$PILOT_MIN" \
      'BEGIN { f = (t > 0) ? 2 * m / t : 64; if (f < 2) f = 2; if (f > 64) f = 64; printf "%.0f", s * f }')
  done
  RATE=$(calc "$span / $t")
}

# The workloads: name, pmin, search arguments, nmin, nmax, reference p/sec
# (1 thread, 15 threads) and goal ratio ("-" where there is none). narrow,
# wide and largek have no reference: their table is 2c (one worker, cores
# used against cores available). fixedn is a fixed-n job (one n, k up to
# 2*10^9): no step of nstep fits, every n is tested on its own; its
# reference is a CPU peer sieve's 1.0e8 p/s on 15 cores.
# The all-core references of W1, W2 and W3 are the CPU peer sieve's rates
# with 15 workers on an AMD Zen 5 machine (family 26, 15 cores, AVX-512),
# measured side by side with this program there; the one-core references
# are older figures of the peer on one core of an older machine.
P12=1000000000000; P15=1000000000000000; P40=$((1 << 40)); P50=$((1 << 50)); P55=$((1 << 55))
WL_NAMES=(W1 W2 W3 narrow wide largek fixedn)
declare -A WL_PMIN=([W1]=$P12 [W2]=$P40 [W3]=$P50 [narrow]=$P40 [wide]=$P15 [largek]=$P55 [fixedn]=$P40)
declare -A WL_PTXT=([W1]=10^12 [W2]=2^40 [W3]=2^50 [narrow]=2^40 [wide]=10^15 [largek]=2^55 [fixedn]=2^40)
declare -A WL_ARGS=([W1]="-k 3 -K 9999 -n 100000 -N 200000" [W2]="-k 1 -K 1001 -n 1000 -N 100000"
  [W3]="-k 1 -K 2147483647 -n 1000 -N 100000" [narrow]="-k 1 -K 10001 -n 64 -N 2000"
  [wide]="-k 1 -K 9999 -n 100000 -N 200000" [largek]="-k 1 -K 4294967296 -n 64 -N 6000"
  [fixedn]="-k 1 -K 2000000001 -n 5000 -N 5001")
declare -A WL_KTXT=([W1]=3..9999 [W2]=1..1001 [W3]=1..2^31-1 [narrow]=1..10001 [wide]=1..9999 [largek]=1..2^32
  [fixedn]=1..2000000001)
declare -A WL_NMIN=([W1]=100000 [W2]=1000 [W3]=1000 [narrow]=64 [wide]=100000 [largek]=64 [fixedn]=5000)
declare -A WL_NMAX=([W1]=200000 [W2]=100000 [W3]=100000 [narrow]=2000 [wide]=200000 [largek]=6000 [fixedn]=5001)
declare -A WL_REF1=([W1]=6.7e5 [W2]=6.6e5 [W3]=7.9e5 [narrow]=- [wide]=- [largek]=- [fixedn]=-)
declare -A WL_REFN=([W1]=1.86e7 [W2]=1.86e7 [W3]=2.36e7 [narrow]=- [wide]=- [largek]=- [fixedn]=1.0e8)
declare -A WL_GOAL=([W1]=30 [W2]=40 [W3]=20 [narrow]=- [wide]=- [largek]=- [fixedn]=2)
if [ -n "${KV_BENCH_WORKLOADS:-}" ]; then
  picked=()
  for w in "${WL_NAMES[@]}"; do [[ " ${KV_BENCH_WORKLOADS//,/ } " == *" $w "* ]] && picked+=("$w"); done
  WL_NAMES=("${picked[@]}")
fi

# ---- header -------------------------------------------------------------------
CPU_MODEL=$(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | sed 's/.*: //')
MHZ_INFO=$(awk -F: '/^cpu MHz/ { s += $2; n++ } END { if (n) printf "%.0f", s / n; else print 0 }' /proc/cpuinfo)
MHZ_MEAS=$("$TOOL" clock)
if [ "${MHZ_MEAS:-0}" != 0 ]; then MHZ=$MHZ_MEAS; MHZ_SRC="measured (dependent-add loop, best of 9)"
else MHZ=$MHZ_INFO; MHZ_SRC="/proc/cpuinfo 'cpu MHz' average"; fi
HZ=$(calc "$MHZ * 1e6")
LOAD0=$(cut -d' ' -f1 /proc/loadavg)
echo
echo "korvane-cuda benchmarks, $MODE mode, $(date '+%Y-%m-%d %H:%M:%S')"
echo "commit:    $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet HEAD 2>/dev/null || echo ' (+ local changes)')"
echo "cpu:       ${CPU_MODEL:-unknown}, $NCPU CPUs in the affinity mask ($ALL_CPUS)"
echo "clock:     $MHZ MHz used for cycles ($MHZ_SRC); /proc/cpuinfo says $MHZ_INFO MHz"
echo "device:    host backend (built with KV_CUDA=OFF), one worker (-t 1), -q"
echo "load:      $(cut -d' ' -f1-3 /proc/loadavg) (1/5/15 min) at start"
[ "$HAVE_TASKSET" = 1 ] || echo "NOTE: taskset not found: runs are NOT pinned, one-core figures are wrong"
if awk -v l="$LOAD0" 'BEGIN { exit !(l > 1.0) }'; then
  echo "NOTE: the machine is not idle (load $LOAD0): every figure below is noisy and pessimistic"
fi
echo "work dir:  $WORK (logs of every run)"

# ---- 1. prime generator -------------------------------------------------------
if want 1; then
section "1. Prime generator (kv-bench-primes, Google Benchmark; rates per second of wall time)"
if [ -x "$PRIMES" ]; then
  "$PRIMES" "${PRIME_ARGS[@]}" --threads="$NCPU" 2>"$WORK/primes.err" | sed 's/^/   /'
  [ -s "$WORK/primes.err" ] && sed 's/^/   stderr: /' "$WORK/primes.err" | head -5
  echo "   p-range/s = odd and even numbers of the p range covered per second; primes/s = primes produced."
  echo "   helpers = threads of the helper pool: a 512 KiB stretch is sieved in 4 parts on it, while there are at"
  echo "   most 2^20 sieving primes (p below about 2^48; above that one thread sieves). The popcount runs on the caller."
  echo "   prime_source: consumer threads on one source, which sieves on one lane thread per CPU (serial with one CPU)."
else
  echo "   skipped: Google Benchmark (libbenchmark-dev) not found at configure time"
fi

fi

# ---- 1b. prime source against primesieve -----------------------------------
if want 1b; then
section "1b. Prime source (kv-bench-null: driver, shared source, chunks into batches, no search) against Debian's primesieve"
# kv-bench-null with 1 worker (the default) and 4 against primesieve --count
# with 1 thread, all CPUs and 4 threads over the same range [pmin, pmin +
# span); near the top the range ends at 2^62 (default Q1: 1e8 sieving
# primes). Row "1 (T1)" is one worker with -T 1: the serial source of a
# one-CPU run and of the BOINC build, beside primesieve on one thread.
# The span is sized from a one-worker pilot for ~T_PS seconds.
# p/s = span / wall time of the process for both (init included); RSS is
# the peak resident set of the kv-bench-null run. The prime counts must agree.
PS_ROWS=("1 1 -T1" "1 1" "1 $NCPU" "4 4")
HAVE_PS=1
command -v primesieve >/dev/null || HAVE_PS=0
[ "$HAVE_PS" = 1 ] || echo "   primesieve not installed (scripts/setup.sh installs it): only the prime source is shown"
printf '   %-6s %10s %7s %8s %11s %7s %7s %8s %11s %7s %6s\n' "p from" "p range" workers "wall s" "p/s" "RSS MiB" \
  "ps thr" "ps wall" "ps p/s" ratio counts
hr 102 | sed 's/^/   /'
P62=$((1 << 62))
for place in 10^12 2^40 2^50 top; do
  case $place in
    10^12) pmin=$P12 ;; 2^40) pmin=$P40 ;; 2^50) pmin=$P50 ;; top) pmin=$((P62 - 100000000)) ;;
  esac
  RUN_T=1 run_prog "null-pilot-$place" "$ALL_CPUS" "$NULLKV" -p "$pmin" -P $((pmin + 100000000))
  if [ "$R_OK" != 1 ]; then printf '   %-6s  pilot: %s\n' "$place" "$(fail_text)"; continue; fi
  t=$R_SIEVE
  awk -v t="$t" 'BEGIN { exit !(t > 0) }' || t=$R_WALL
  span=$(nice_span "$(calc "100000000 / ($t > 0 ? $t : 1e-3) * $T_PS")")
  # Near the top the pilot is mostly the sieving primes' set-up (about 2 s
  # of every run there), so the full mode takes at least 4e9 numbers, as a
  # run there would.
  if [ $place = top ] && [ "$MODE" = full ] && [ "$span" -lt 4000000000 ]; then span=4000000000; fi
  [ $place = top ] && pmin=$((P62 - span))
  for row in "${PS_ROWS[@]}"; do
    set -- $row
    nw=$1 pst=$2 cap=${3:-}
    label=$nw
    [ -n "$cap" ] && label="$nw (T1)"
    # shellcheck disable=SC2086
    RUN_T=$nw run_prog "null-$place-t$nw${cap}" "$ALL_CPUS" "$NULLKV" -p "$pmin" -P $((pmin + span)) $cap
    if [ "$R_OK" != 1 ]; then printf '   %-6s %10s %7s  %s\n' "$place" "$(sci "$span")" "$label" "$(fail_text)"; continue; fi
    kv_wall=$R_WALL kv_count=$R_COUNT kv_pps=$(calc "$span / $R_WALL") kv_rss=$(calc "$R_RSS / 1024")
    ps_wall=- ps_pps=- ratio=- agree=-
    if [ "$HAVE_PS" = 1 ]; then
      # [START, STOP] is inclusive in primesieve.
      run_cmd "primesieve-$place-t$pst${cap}" "$ALL_CPUS" primesieve "$pmin" $((pmin + span - 1)) --count -t "$pst" -q
      ps_count=$(grep -a '^[0-9][0-9]*$' "$R_LOG" | tail -1)
      if [ "$R_STATUS" = 0 ] && [ -n "$ps_count" ]; then
        ps_wall=$(fmt '%.3f' "$R_WALL") ps_pps=$(fmt '%.4g' "$(calc "$span / $R_WALL")")
        ratio=$(fmt '%.3f' "$(calc "$kv_pps / ($span / $R_WALL)")")
        if [ "$ps_count" = "$kv_count" ]; then agree=equal; else agree="DIFFER ($kv_count against $ps_count)"; fi
      else
        ps_wall=FAILED agree="(log: $R_LOG)"
      fi
    fi
    printf '   %-6s %10s %7s %8.3f %11.4g %7.0f %7s %8s %11s %7s %6s\n' "$place" "$(sci "$span")" "$label" "$kv_wall" \
      "$kv_pps" "$kv_rss" "$pst" "$ps_wall" "$ps_pps" "$ratio" "$agree"
  done
done
echo "   ratio = prime source p/s / primesieve p/s with the thread count of its row (primesieve counts only:"
echo "   no primes into batches). The source sieves on one lane thread per CPU (fewer near 2^62, within"
echo "   the lanes' memory budget), which hand the workers lists of primes; with -T 1 it is serial. Where"
echo "   libprimesieve is built in it fills the lanes' lists and the serial blocks (the sieving primes cover"
echo "   the root here). 'top' ends at 2^62 (at least 4e9 numbers in the full mode)."
[ "$NCPU" -lt 4 ] && echo "   (this machine has only $NCPU CPUs: the 4-thread rows share them)"
fi

# ---- 2. search workloads ------------------------------------------------------
declare -A RES_SPAN RES_WALL RES_PPS RES_RSS RES_COUNT RES_NSTEP RES_CPU RES_OK RES_USER RES_SYS RATE1 RES_TWORK RES_TPOOL \
  RES_UTIL RES_PPROG
if want 2; then
section "2. Search workloads, korvane-cuda -t 1 on the host device (spans for ~${T_ALL} s at $NCPU cores, ~${T_ONE} s at 1; best of $REPS)"
for w in "${WL_NAMES[@]}"; do
  for c in all one; do
    if [ $c = all ]; then cpus=$ALL_CPUS; cores=$NCPU; t=$T_ALL; else cpus=$ONE_CPU; cores=1; t=$T_ONE; fi
    key=$w/$c
    RES_OK[$key]=0
    # shellcheck disable=SC2086
    if ! calibrate "$w-$c" "$cpus" "${WL_PMIN[$w]}" ${WL_ARGS[$w]}; then continue; fi
    [ $c = one ] && RATE1[$w]=$RATE
    span=$(nice_span "$(calc "$RATE * $t")")
    RES_SPAN[$key]=$span
    rep=0 resized=0
    while [ $rep -lt "$REPS" ]; do
      rep=$((rep + 1))
      # shellcheck disable=SC2086
      run_kv "$w-$c-$rep" "$cpus" -p "${WL_PMIN[$w]}" -P $((WL_PMIN[$w] + span)) ${WL_ARGS[$w]}
      if [ "$R_OK" != 1 ]; then echo "   $w $c (repetition $rep): $(fail_text)"; continue; fi
      # The pilot was off by more than 2x (a load change): size again from this run, once.
      if [ $resized = 0 ] && awk -v w="$R_WALL" -v t="$t" 'BEGIN { exit !(w < t / 2 || w > 2 * t) }'; then
        span=$(nice_span "$(calc "$span / $R_WALL * $t")")
        RES_SPAN[$key]=$span resized=1 rep=0
        continue
      fi
      # Keep the repetition with the least wall time.
      if [ "${RES_OK[$key]}" = 1 ] && awk -v a="$R_WALL" -v b="${RES_WALL[$key]}" 'BEGIN { exit !(a >= b) }'; then
        continue
      fi
      RES_OK[$key]=1
      RES_WALL[$key]=$R_WALL RES_RSS[$key]=$R_RSS RES_COUNT[$key]=$R_COUNT RES_NSTEP[$key]=$R_NSTEP
      RES_USER[$key]=$R_USER RES_SYS[$key]=$R_SYS RES_TWORK[$key]=$R_TWORK RES_TPOOL[$key]=$R_TPOOL
      RES_CPU[$key]=$(calc "$R_USER + $R_SYS") RES_UTIL[$key]=$R_UTIL RES_PPROG[$key]=$R_PPS_PROG
      RES_PPS[$key]=$(calc "$span / $R_WALL")
    done
  done
done

echo
echo "2a. Throughput (p/s = p range / wall time; ref = the other CPU sieve; goal = wanted ratio)"
printf '   %-7s %-5s %5s %-6s %10s %8s %11s %9s %9s %7s %5s %9s\n' \
  workload cores taskset "p from" "p range" "wall s" "p/s" "peak RSS" "ref p/s" ratio goal "ratio/goal"
hr 109 | sed 's/^/   /'
for w in "${WL_NAMES[@]}"; do
  for c in all one; do
    key=$w/$c
    # The goals are against the peer on all cores (the one-core references come from another machine).
    if [ $c = all ]; then cores=$NCPU; ref=${WL_REFN[$w]}; shown=all; goal=${WL_GOAL[$w]}
    else cores=1; ref=${WL_REF1[$w]}; shown=$ONE_CPU; goal=-; fi
    if [ "${RES_OK[$key]:-0}" != 1 ]; then
      printf '   %-7s %5s %5s %-6s  FAILED (see the logs in %s)\n' "$w" "$cores" "$shown" "${WL_PTXT[$w]}" "$WORK/runs"
      continue
    fi
    pps=${RES_PPS[$key]}
    ratio=- rg=-
    [ "$ref" = - ] || ratio=$(fmt '%.2f' "$(calc "$pps / $ref")")
    [ "$ref" = - ] || [ "$goal" = - ] || rg=$(fmt '%.2f' "$(calc "$ratio / $goal")")
    printf '   %-7s %5s %7s %-6s %10s %8.2f %11.4g %6.1f MB %9s %7s %5s %9s\n' "$w" "$cores" "$shown" \
      "${WL_PTXT[$w]}" "$(sci "${RES_SPAN[$key]}")" "${RES_WALL[$key]}" "$pps" "$(calc "${RES_RSS[$key]} / 1024")" \
      "$ref" "$ratio" "$goal" "$rg"
  done
done
[ "$NCPU" != 15 ] && echo "   (the references for many threads are for 15 threads; this machine has $NCPU CPUs)"

echo
echo "2b. Arithmetic cost. prime-steps = primes x ceil((nmax-nmin)/nstep), nstep as the set-up printed it;"
echo "    cycles/step (wall) = cores x clock / (prime-steps/s); (cpu) = (user+sys) x clock / prime-steps;"
echo "    busy = (user+sys)/wall in cores; worker = CPU of the worker thread / wall; pool = CPU of the host pool / wall."
printf '   %-7s %5s %11s %5s %6s %14s %9s %9s %6s %7s %6s\n' workload cores primes nstep "st/p" \
  "p-steps/s/core" "cyc/st wall" "cyc/st cpu" busy worker pool
hr 100 | sed 's/^/   /'
for w in "${WL_NAMES[@]}"; do
  for c in all one; do
    key=$w/$c
    [ "${RES_OK[$key]:-0}" = 1 ] || continue
    if [ $c = all ]; then cores=$NCPU; else cores=1; fi
    awk -v w="$w" -v cores="$cores" -v primes="${RES_COUNT[$key]}" -v nstep="${RES_NSTEP[$key]}" \
      -v nmin="${WL_NMIN[$w]}" -v nmax="${WL_NMAX[$w]}" -v wall="${RES_WALL[$key]}" \
      -v cpu="${RES_CPU[$key]}" -v hz="$HZ" -v tw="${RES_TWORK[$key]}" -v tp="${RES_TPOOL[$key]}" 'BEGIN {
        if (nstep <= 0) { printf "   %-7s %5d  (nstep not found in the log)\n", w, cores; exit }
        spp = int((nmax - nmin + nstep - 1) / nstep); steps = primes * spp
        rate = steps / wall
        printf "   %-7s %5d %11d %5d %6d %14.4g %11.3g %10.3g %6.2f %6.0f%% %6.2f\n", w, cores, primes, nstep, spp,
          rate / cores, cores * hz / rate, cpu * hz / steps, cpu / wall, 100 * tw / wall, tp / wall }'
  done
done

echo
echo "2c. One worker (-t 1) on the host device: the pool must keep every core of the machine busy."
echo "    p/s = p range / wall; p/s (prog) = the program's own p/sec of the sieve period (no init);"
echo "    p-steps/s/core = primes x ceil((nmax-nmin)/nstep) / wall / cores available;"
echo "    cores used = the program's \"Average processor utilization\" of the sieve period (its status-line"
echo "    CPU cores figure over the whole run) and (user+sys)/wall from wait4 (init included)."
printf '   %-7s %-10s %-14s %-6s %5s %11s %11s %14s %6s %6s %12s\n' workload k n "p from" nstep "p/s" \
  "p/s (prog)" "p-steps/s/core" "used" "wait4" "used/avail"
hr 113 | sed 's/^/   /'
for w in narrow wide largek; do
  [[ " ${WL_NAMES[*]} " == *" $w "* ]] || continue
  for c in all one; do
    key=$w/$c
    if [ $c = all ]; then cores=$NCPU; else cores=1; fi
    if [ "${RES_OK[$key]:-0}" != 1 ]; then
      printf '   %-7s %-10s %-14s %-6s  FAILED at %d core(s) (see the logs in %s)\n' "$w" "${WL_KTXT[$w]}" \
        "${WL_NMIN[$w]}..${WL_NMAX[$w]}" "${WL_PTXT[$w]}" "$cores" "$WORK/runs"
      continue
    fi
    awk -v w="$w" -v kt="${WL_KTXT[$w]}" -v nt="${WL_NMIN[$w]}..${WL_NMAX[$w]}" -v pt="${WL_PTXT[$w]}" \
      -v cores="$cores" -v primes="${RES_COUNT[$key]}" -v nstep="${RES_NSTEP[$key]}" \
      -v nmin="${WL_NMIN[$w]}" -v nmax="${WL_NMAX[$w]}" -v wall="${RES_WALL[$key]}" -v pps="${RES_PPS[$key]}" \
      -v pprog="${RES_PPROG[$key]}" -v util="${RES_UTIL[$key]}" -v cpu="${RES_CPU[$key]}" 'BEGIN {
        steps = (nstep > 0) ? primes * int((nmax - nmin + nstep - 1) / nstep) : -1
        sc = (steps >= 0) ? sprintf("%14.4g", steps / wall / cores) : sprintf("%14s", "no nstep")
        printf "   %-7s %-10s %-14s %-6s %5d %11.4g %11.4g %s %6.2f %6.2f %5.2f/%-3d %3.0f%%\n", w, kt, nt, pt, nstep,
          pps, pprog, sc, util, cpu / wall, util, cores, 100 * util / cores }'
  done
done
echo "   rows at 1 core are pinned to CPU $ONE_CPU; used/avail near 100% at $NCPU cores means the single worker"
echo "   keeps the whole host pool busy (under load, other processes take part of the cores)."

# The table of docs/guide.md ("Measured speeds on the host device"), from
# table 2a's runs, in the guide's own form: copy it there as printed.
echo
echo "2e. The guide's table (docs/guide.md, \"Measured speeds on the host device\"): p/s of table 2a"
echo "| workload | k | n | p from | p/s, $NCPU CPUs | p/s, 1 CPU |"
echo "|---|---|---|---|---|---|"
for w in W1 W2 W3 narrow wide largek; do
  [[ " ${WL_NAMES[*]} " == *" $w "* ]] || continue
  shown_all=- shown_one=-
  [ "${RES_OK[$w/all]:-0}" = 1 ] && shown_all=$(sci2 "${RES_PPS[$w/all]}")
  [ "${RES_OK[$w/one]:-0}" = 1 ] && shown_one=$(sci2 "${RES_PPS[$w/one]}")
  echo "| $w | ${WL_KTXT[$w]} | ${WL_NMIN[$w]}..$((WL_NMAX[$w] - 1)) | ${WL_PTXT[$w]} | $shown_all | $shown_one |"
done
fi

# ---- 2d. code paths -------------------------------------------------------------
if want 2d; then
echo
echo "2d. The host backend's code paths (KV_HOST_PATH forces one): W1, W2 and W3 on one core (taskset -c $ONE_CPU), ~${T_ONE} s each."
echo "    cycles/step = clock / (prime-steps/s) of the run (wall), on the one core (the prime source and the"
echo "    worker share it); the plain path runs the kernel bodies entry by entry. A path this CPU lacks falls"
echo "    back to the default (shown as such)."
printf '   %-7s %-7s %-10s %10s %8s %11s %14s %9s\n' workload path "ran as" "p range" "wall s" "p/s" "p-steps/s" "cyc/step"
hr 84 | sed 's/^/   /'
for w in W1 W2 W3; do
  [ -n "${RATE1[$w]:-}" ] || { echo "   $w: skipped (no one-core rate from table 2)"; continue; }
  rate=${RES_PPS[$w/one]:-${RATE1[$w]}}
  for path in plain scalar bmi2 avx2 avx512 ifma; do
    # The spans are sized from the default path's rate (ifma on this CPU, else the best it has): the
    # slower paths get smaller spans to keep their runs short.
    case $path in plain) f=0.03 ;; scalar | bmi2) f=0.12 ;; avx2) f=0.35 ;; avx512) f=0.7 ;; *) f=1 ;; esac
    span=$(nice_span "$(calc "$rate * $T_ONE * $f")")
    # shellcheck disable=SC2086
    KV_HOST_PATH=$path run_kv "path-$w-$path" "$ONE_CPU" -p "${WL_PMIN[$w]}" -P $((WL_PMIN[$w] + span)) ${WL_ARGS[$w]}
    if [ "$R_OK" != 1 ]; then printf '   %-7s %-7s  %s\n' "$w" "$path" "$(fail_text)"; continue; fi
    ran=$(grep -ao 'CPU host backend[^)]*), [0-9]* threads, [a-z0-9]* path' "$R_LOG" | head -1 | sed 's/.*threads, \([a-z0-9]*\) path/\1/')
    awk -v w="$w" -v path="$path" -v ran="${ran:-?}" -v span="$span" -v wall="$R_WALL" -v primes="$R_COUNT" \
      -v nstep="$R_NSTEP" -v nmin="${WL_NMIN[$w]}" -v nmax="${WL_NMAX[$w]}" -v hz="$HZ" 'BEGIN {
        steps = (nstep > 0) ? primes * int((nmax - nmin + nstep - 1) / nstep) : 0
        rate = steps / wall
        printf "   %-7s %-7s %-10s %10.3g %8.2f %11.4g %14.4g %9.3g\n", w, path, ran, span, wall, span / wall, rate,
          (rate > 0) ? hz / rate : 0 }'
  done
done

fi

# ---- 3. scaling ---------------------------------------------------------------
if want 3; then
section "3. Scaling: W2 at 1, 2, 4, 8 and $NCPU cores (taskset -c <first n CPUs>), ~${T_ONE} s each"
if [ -z "${RATE1[W2]:-}" ]; then
  echo "   skipped: no one-core rate for W2 (its pilot failed)"
else
  # The rate of the one-core W2 run of table 2 (its pilot's when that failed).
  W2RATE1=${RES_PPS[W2/one]:-${RATE1[W2]}}
  counts=()
  for n in 1 2 4 8 "$NCPU"; do
    [ "$n" -le "$NCPU" ] || continue
    [[ " ${counts[*]} " == *" $n "* ]] || counts+=("$n")
  done
  printf '   %5s %-14s %10s %8s %11s %8s %10s %8s\n' cores cpus "p range" "wall s" "p/s" speedup efficiency "busy"
  hr 84 | sed 's/^/   /'
  PPS1=
  for n in "${counts[@]}"; do
    cpus=$("$TOOL" cpus "$n"); shown=$cpus; [ ${#shown} -gt 14 ] && shown="(first $n)"
    span=$(nice_span "$(calc "$W2RATE1 * $n * $T_ONE")")
    # shellcheck disable=SC2086
    run_kv "scale-$n" "$cpus" -p "$P40" -P $((P40 + span)) ${WL_ARGS[W2]}
    if [ "$R_OK" != 1 ]; then printf '   %5d %-14s %10s  %s\n' "$n" "$shown" "$(sci "$span")" "$(fail_text)"; continue; fi
    pps=$(calc "$span / $R_WALL")
    [ "$n" = 1 ] && PPS1=$pps
    if [ -n "$PPS1" ]; then sp=$(calc "$pps / $PPS1"); eff=$(fmt '%.0f%%' "$(calc "100 * $sp / $n")"); sp=$(fmt '%.2f' "$sp")
    else sp=-; eff=-; fi
    printf '   %5d %-14s %10s %8.2f %11.4g %8s %10s %8.2f\n' "$n" "$shown" "$(sci "$span")" "$R_WALL" "$pps" "$sp" "$eff" \
      "$(calc "($R_USER + $R_SYS) / $R_WALL")"
  done
  echo "   efficiency = (p/s at n cores) / (n x p/s at 1 core); busy = (user+sys)/wall."
fi
fi

# ---- 4. checkpoint cost ----------------------------------------------------------
if want 4; then
section "4. Checkpoint cost: W2 at $NCPU cores, -c 1 (a checkpoint every second) against the default period (300 s)"
if [ "${RES_OK[W2/all]:-0}" != 1 ]; then
  echo "   skipped: the W2 all-core run failed"
else
  # ~T_ALL seconds at the rate of table 2's W2 run.
  span=$(nice_span "$(calc "${RES_PPS[W2/all]} * $T_ALL")")
  printf '   %-12s %4s %10s %8s %11s %12s\n' period rep "p range" "wall s" "p/s" checkpoints
  hr 62 | sed 's/^/   /'
  best_def='' best_c1=''
  for rep in $(seq 1 "$CKPT_REPS"); do
    for mode in default c1; do
      extra=(); [ $mode = c1 ] && extra=(-c 1)
      # shellcheck disable=SC2086
      run_kv "ckpt-$mode-$rep" "$ALL_CPUS" -p "$P40" -P $((P40 + span)) ${WL_ARGS[W2]} "${extra[@]}"
      if [ "$R_OK" != 1 ]; then printf '   %-12s %4d  %s\n' "$mode" "$rep" "$(fail_text)"; continue; fi
      # The driver checkpoints every -c seconds while the run lasts, plus once at the end.
      ck=$( [ $mode = c1 ] && awk -v t="$R_SIEVE" 'BEGIN { printf "~%d + 1", int(t) }' || echo "0 + 1")
      printf '   %-12s %4d %10s %8.2f %11.4g %12s\n' "$( [ $mode = c1 ] && echo '-c 1' || echo default)" \
        "$rep" "$(sci "$span")" "$R_WALL" "$(calc "$span / $R_WALL")" "$ck"
      if [ $mode = c1 ]; then
        best_c1=$(awk -v a="${best_c1:-1e30}" -v b="$R_WALL" 'BEGIN { print (b < a) ? b : a }')
      else
        best_def=$(awk -v a="${best_def:-1e30}" -v b="$R_WALL" 'BEGIN { print (b < a) ? b : a }')
      fi
    done
  done
  if [ -n "$best_def" ] && [ -n "$best_c1" ]; then
    echo "   slowdown with -c 1 (best wall of each): $(fmt '%+.1f%%' "$(calc "100 * ($best_c1 / $best_def - 1)")")" \
      "($best_c1 s against $best_def s)"
  fi
fi

fi

# ---- 5. input file reading -------------------------------------------------------
if want 5; then
section "5. Input file reading: a generated ~${ABCD_MB} MB ABCD file, -i with a tiny p range"
ADIR=$WORK/abcd
mkdir -p "$ADIR"
gen_t0=$(date +%s.%N)
if GEN=$("$TOOL" abcd "$ADIR/input.txt" "$ABCD_MB"); then
  gen_t=$(calc "$(date +%s.%N) - $gen_t0")
  A_kmin=0 A_kmax=0 A_nmin=0 A_nmax=0 A_terms=1 A_bytes=0
  eval "$(echo "$GEN" | sed 's/\([a-z]*\)=\([0-9]*\)/A_\1=\2;/g')"
  MB=$(calc "$A_bytes / 1e6")
  echo "   file: $(fmt '%.1f' "$MB") MB, $A_terms terms, odd k $A_kmin..$A_kmax, n $A_nmin..$((A_nmax - 1)) (written in $(fmt '%.1f' "$gen_t") s, so it is in the page cache)"
  PSPAN=100000
  printf '   %-34s %8s %9s %9s %9s %10s\n' run "wall s" "user s" "sys s" "peak RSS" "terms read"
  hr 86 | sed 's/^/   /'
  # korvane-cuda with -i and no ranges: scan (first pass) and read (second pass).
  run_kv "abcd-read" "$ALL_CPUS" -i "$ADIR/input.txt" -p "$P40" -P $((P40 + PSPAN))
  if [ "$R_OK" = 1 ]; then
    W_IN=$R_WALL
    terms=$(grep -ao 'Read [0-9]* terms' "$R_LOG" | awk '{print $2}')
    printf '   %-34s %8.2f %9.2f %9.2f %6.1f MB %10s\n' "-i file (scan + read)" "$R_WALL" "$R_USER" "$R_SYS" \
      "$(calc "$R_RSS / 1024")" "${terms:-?}"
  else
    W_IN=; echo "   -i file: $(fail_text)"
  fi
  # The same search without the file: what is not reading.
  run_kv "abcd-none" "$ALL_CPUS" -k "$A_kmin" -K "$A_kmax" -n "$A_nmin" -N "$A_nmax" -p "$P40" -P $((P40 + PSPAN))
  if [ "$R_OK" = 1 ]; then
    W_NO=$R_WALL
    printf '   %-34s %8.2f %9.2f %9.2f %6.1f MB %10s\n' "same ranges, no file" "$R_WALL" "$R_USER" "$R_SYS" \
      "$(calc "$R_RSS / 1024")" -
  else
    W_NO=; echo "   no file: $(fail_text)"
  fi
  if [ -n "$W_IN" ] && [ -n "$W_NO" ]; then
    RT=$(calc "$W_IN - $W_NO")
    echo "   reading cost: $(fmt '%.2f' "$RT") s = $(fmt '%.1f' "$(calc "$MB / ($RT > 0 ? $RT : 1e-9)")") MB/s of file" \
      "over both passes, $(fmt '%.0f' "$(calc "1e9 * ($RT > 0 ? $RT : 0) / $A_terms")") ns per term;" \
      "p range $PSPAN from 2^40"
  fi
  rm -f "$ADIR/input.txt"
else
  echo "   FAILED: could not generate the file"
fi

fi

# ---- 6. where time goes, narrow n ------------------------------------------------
if want 6; then
section "6. Where the time goes: narrow n (k 1..10001, n 64..2000, p from 2^40), $NCPU cores"
if [ "${RES_OK[narrow/all]:-0}" != 1 ]; then
  echo "   skipped: the narrow all-core run failed"
else
  span=${RES_SPAN[narrow/all]}
  primes=${RES_COUNT[narrow/all]}
  nstep=${RES_NSTEP[narrow/all]}
  printf '   %-40s %7s %7s %6s %6s %7s %6s %11s\n' run "wall s" "user s" "sys s" busy worker pool "p/s"
  hr 98 | sed 's/^/   /'
  # row6 TEXT WALL USER SYS SPAN WORKER_CPU POOL_CPU
  row6() { awk -v t="$1" -v w="$2" -v u="$3" -v s="$4" -v span="$5" -v tw="$6" -v tp="$7" 'BEGIN {
    printf "   %-40s %7.2f %7.2f %6.2f %6.2f %6.0f%% %6.2f %11.4g\n", t, w, u, s, (u + s) / w, 100 * tw / w, tp / w, span / w }'; }
  row6 "korvane-cuda, n 64..2000 (table 2)" "${RES_WALL[narrow/all]}" "${RES_USER[narrow/all]}" \
    "${RES_SYS[narrow/all]}" "$span" "${RES_TWORK[narrow/all]}" "${RES_TPOOL[narrow/all]}"
  [ "${RES_OK[narrow/one]:-0}" = 1 ] && row6 "korvane-cuda, n 64..2000, 1 core (tab. 2)" \
    "${RES_WALL[narrow/one]}" "${RES_USER[narrow/one]}" "${RES_SYS[narrow/one]}" "${RES_SPAN[narrow/one]}" \
    "${RES_TWORK[narrow/one]}" "${RES_TPOOL[narrow/one]}"
  # Half the n range, same primes: separates per-prime costs from per-step costs.
  run_kv "narrow-half" "$ALL_CPUS" -p "$P40" -P $((P40 + span)) -k 1 -K 10001 -n 64 -N 1032
  H_OK=$R_OK H_CPU=$(calc "$R_USER + $R_SYS") H_NSTEP=$R_NSTEP
  if [ "$R_OK" = 1 ]; then row6 "korvane-cuda, n 64..1032" "$R_WALL" "$R_USER" "$R_SYS" "$span" "$R_TWORK" "$R_TPOOL"
  else echo "   n 64..1032: $(fail_text)"; fi
  # Two workers on the one host device: the second one's bit scan, batches and
  # confirmation run beside the first one's; one block is sieved at a time.
  RUN_T=2 run_kv "narrow-t2" "$ALL_CPUS" -p "$P40" -P $((P40 + span)) -k 1 -K 10001 -n 64 -N 2000 -d 0
  if [ "$R_OK" = 1 ]; then row6 "korvane-cuda -t 2 -d 0 (2 workers)" "$R_WALL" "$R_USER" "$R_SYS" "$span" "$R_TWORK" "$R_TPOOL"
  else echo "   -t 2 -d 0: $(fail_text)"; fi
  # Batches of 16384 entries per pool thread instead of 2048: a launch of a
  # narrow n range is short, and fewer, larger ones cost fewer wake-ups.
  run_kv "narrow-m16k" "$ALL_CPUS" -p "$P40" -P $((P40 + span)) -k 1 -K 10001 -n 64 -N 2000 -m 16384
  if [ "$R_OK" = 1 ]; then row6 "korvane-cuda -m 16384" "$R_WALL" "$R_USER" "$R_SYS" "$span" "$R_TWORK" "$R_TPOOL"
  else echo "   -m 16384: $(fail_text)"; fi
  RUN_T=2 run_kv "narrow-t2-m16k" "$ALL_CPUS" -p "$P40" -P $((P40 + span)) -k 1 -K 10001 -n 64 -N 2000 -d 0 -m 16384
  if [ "$R_OK" = 1 ]; then row6 "korvane-cuda -t 2 -d 0 -m 16384" "$R_WALL" "$R_USER" "$R_SYS" "$span" "$R_TWORK" "$R_TPOOL"
  else echo "   -t 2 -d 0 -m 16384: $(fail_text)"; fi
  # The driver and prime generator alone: a search layer that takes the batches and does nothing.
  run_prog "narrow-null" "$ALL_CPUS" "$NULLKV" -p "$P40" -P $((P40 + span)) -k 1 -K 10001 -n 64 -N 2000
  N_OK=$R_OK N_WALL=$R_WALL N_CPU=$(calc "$R_USER + $R_SYS")
  if [ "$R_OK" = 1 ]; then row6 "kv-bench-null (prime supply, no search)" "$R_WALL" "$R_USER" "$R_SYS" "$span" "$R_TWORK" 0
  else echo "   kv-bench-null: $(fail_text)"; fi
  F_CPU=${RES_CPU[narrow/all]} F_WALL=${RES_WALL[narrow/all]}
  echo
  if [ "$N_OK" = 1 ]; then
    echo "   prime supply (sieve + bit scan + batching on the one worker thread):" \
      "$(fmt '%.0f%%' "$(calc "100 * $N_WALL / $F_WALL")") of the wall time," \
      "$(fmt '%.0f%%' "$(calc "100 * $N_CPU / $F_CPU")") of the CPU time of the real run"
    echo "   (near 100% of the wall time means the single worker's prime supply is what limits the run)"
  fi
  if [ "$H_OK" = 1 ] && [ "$H_NSTEP" = "$nstep" ]; then
    awk -v cf="$F_CPU" -v ch="$H_CPU" -v primes="$primes" -v nstep="$nstep" -v hz="$HZ" 'BEGIN {
      sf = primes * int((2000 - 64 + nstep - 1) / nstep); sh = primes * int((1032 - 64 + nstep - 1) / nstep)
      if (sf == sh) exit
      b = (cf - ch) / (sf - sh); a = (cf - b * sf) / primes
      printf "   CPU-time model from the two n ranges (cpu = a x primes + b x prime-steps):\n"
      printf "     per prime-step b = %.2f ns = %.1f cycles; per prime a = %.1f ns = %.0f cycles" \
        " (sieve, start residue, batch, confirm)\n", b * 1e9, b * hz, a * 1e9, a * hz
      printf "     share of the CPU time in the n steps: %.0f%%, in per-prime work: %.0f%%\n",
        100 * b * sf / cf, 100 * a * primes / cf }'
  fi
  echo "   worker = CPU time of the (first) worker thread (sieve, bit scan, batches, confirmation) / wall: the rest"
  echo "   of the wall time it waits for the pool; pool = mean number of cores the host pool (kernels) keeps busy;"
  echo "   busy = (user+sys)/wall in cores; system time is the kernel's (futex wake-ups, page faults)."
fi

fi

# ---- 7. korvane-verify ---------------------------------------------------------
if want 7; then
section "7. korvane-verify: a million true factor lines (kv-bench-verify-lines), one thread"
VERIFY=$BUILD/korvane-verify
VLINES=$BUILD/bench/kv-bench-verify-lines
VDIR=$WORK/verify
mkdir -p "$VDIR"
if [ -x "$VERIFY" ] && [ -x "$VLINES" ] && "$VLINES" "$VDIR/factors.txt" 1000000; then
  echo "   file: $(fmt '%.1f' "$(calc "$(stat -c %s "$VDIR/factors.txt") / 1e6")") MB, 1000000 lines (p from 2^40, n 64..1063; in the page cache)"
  printf '   %-40s %8s %9s %10s %12s\n' run "wall s" "user s" "peak RSS" "lines/s"
  hr 84 | sed 's/^/   /'
  for job in check compare; do
    if [ $job = check ]; then run_cmd verify "$ALL_CPUS" "$VERIFY" "$VDIR/factors.txt"; what="korvane-verify FILE"
    else run_cmd verify-compare "$ALL_CPUS" "$VERIFY" --compare "$VDIR/factors.txt" "$VDIR/factors.txt"; what="korvane-verify --compare FILE FILE"; fi
    if [ "$R_STATUS" = 0 ]; then
      printf '   %-40s %8.2f %9.2f %7d KB %12.4g\n' "$what" "$R_WALL" "$R_USER" "$R_RSS" "$(calc "1000000 / $R_WALL")"
    else
      printf '   %-40s FAILED (status %s, log %s)\n' "$what" "$R_STATUS" "$R_LOG"
    fi
  done
  echo "   check = form, bounds, Miller-Rabin (7 bases) and k*2^n+1 mod p of each line, streamed in 1 MiB blocks;"
  echo "   compare reads both files into sorted sets (24 bytes a factor), so its memory grows with the files."
else
  echo "   korvane-verify or kv-bench-verify-lines missing or failed: skipped"
fi

fi

# ---- 8. fixed n ------------------------------------------------------------------
if want 8; then
section "8. Fixed n (k 1..2000000001, n 5000 only, p from 2^40), $NCPU cores: workers on the one host device"
if [ "${RES_OK[fixedn/all]:-0}" != 1 ]; then
  echo "   skipped: the fixed-n all-core run failed"
else
  span=${RES_SPAN[fixedn/all]}
  printf '   %-40s %7s %7s %6s %6s %7s %6s %11s %7s\n' run "wall s" "user s" "sys s" busy worker pool "p/s" "/1.0e8"
  hr 106 | sed 's/^/   /'
  row7() { awk -v t="$1" -v w="$2" -v u="$3" -v s="$4" -v span="$5" -v tw="$6" -v tp="$7" 'BEGIN {
    printf "   %-40s %7.2f %7.2f %6.2f %6.2f %6.0f%% %6.2f %11.4g %7.2f\n", t, w, u, s, (u + s) / w, 100 * tw / w, tp / w,
      span / w, span / w / 1.0e8 }'; }
  row7 "korvane-cuda -t 1 (table 2)" "${RES_WALL[fixedn/all]}" "${RES_USER[fixedn/all]}" "${RES_SYS[fixedn/all]}" \
    "$span" "${RES_TWORK[fixedn/all]}" "${RES_TPOOL[fixedn/all]}"
  [ "${RES_OK[fixedn/one]:-0}" = 1 ] && row7 "korvane-cuda -t 1, 1 core (table 2)" "${RES_WALL[fixedn/one]}" \
    "${RES_USER[fixedn/one]}" "${RES_SYS[fixedn/one]}" "${RES_SPAN[fixedn/one]}" "${RES_TWORK[fixedn/one]}" \
    "${RES_TPOOL[fixedn/one]}"
  # One worker's bit scan, batches and confirmation set the pace of a job
  # whose kernels are one start and one test per prime: more workers share
  # the device.
  for nw in 2 4; do
    RUN_T=$nw run_kv "fixedn-t$nw" "$ALL_CPUS" -p "$P40" -P $((P40 + span)) ${WL_ARGS[fixedn]} -d 0
    if [ "$R_OK" = 1 ]; then row7 "korvane-cuda -t $nw -d 0 ($nw workers)" "$R_WALL" "$R_USER" "$R_SYS" "$span" \
      "$R_TWORK" "$R_TPOOL"
    else echo "   -t $nw -d 0: $(fail_text)"; fi
  done
  # Larger batches: a batch's kernels are short here, so the wake-ups of the
  # pool per batch weigh; fewer, larger batches cost fewer of them.
  for extra in "-m 16384" "-t 2 -d 0 -m 16384"; do
    nw=1
    case $extra in -t*) nw=2 ;; esac
    # shellcheck disable=SC2086
    RUN_T=$nw run_kv "fixedn-$(echo "$extra" | tr -d ' -')" "$ALL_CPUS" -p "$P40" -P $((P40 + span)) \
      ${WL_ARGS[fixedn]} ${extra/-t 2 /}
    if [ "$R_OK" = 1 ]; then row7 "korvane-cuda $extra" "$R_WALL" "$R_USER" "$R_SYS" "$span" "$R_TWORK" "$R_TPOOL"
    else echo "   $extra: $(fail_text)"; fi
  done
  run_prog "fixedn-null" "$ALL_CPUS" "$NULLKV" -p "$P40" -P $((P40 + span)) ${WL_ARGS[fixedn]}
  if [ "$R_OK" = 1 ]; then row7 "kv-bench-null (prime supply, no search)" "$R_WALL" "$R_USER" "$R_SYS" "$span" "$R_TWORK" 0
  else echo "   kv-bench-null: $(fail_text)"; fi
  echo "   /1.0e8 = p/s against the CPU peer sieve's 1.0e8 p/s on 15 cores for this job (the goal is 2)."
fi
fi

# ---- 9. OpenCL on PoCL ------------------------------------------------------------
section "9. OpenCL (--backend=opencl) on PoCL's CPU device against the host backend: W1 and narrow at $NCPU cores"
echo "   The same span for both (the host's table-2 rate for ~${T_ONE} s, a tenth of it on OpenCL); p/s of wall time,"
echo "   the kernel compile included (PoCL's cache is warm after the first run). PoCL is the tests' OpenCL"
echo "   runtime, not a fast CPU path: a sanity check of the OpenCL backend, not a goal."
if ! "$KV" --backend=opencl --list-devices >"$WORK/opencl-devices" 2>&1; then
  echo "   skipped: no OpenCL device: $(grep -a -- '--backend' "$WORK/opencl-devices" | tail -1)"
else
  export POCL_CACHE_DIR=$WORK/pocl-cache
  echo "   device: $(grep -a '^0: OpenCL' "$WORK/opencl-devices")"
  printf '   %-8s %-8s %10s %8s %12s %8s\n' workload backend "p range" "wall s" "p/s" "/host"
  hr 62 | sed 's/^/   /'
  # A first short run fills the cache.
  (cd "$WORK" && "$KV" --backend=opencl -p "$P40" -P $((P40 + 1000000)) ${WL_ARGS[narrow]} -q >/dev/null 2>&1 &&
    rm -f kvfactors.txt)
  for w in W1 narrow; do
    rate=${RES_PPS[$w/all]:-}
    [ -n "$rate" ] || { echo "   $w: skipped (no all-core rate from table 2)"; continue; }
    span=$(nice_span "$(calc "$rate * $T_ONE / 10")")
    host_pps=0
    for b in host opencl; do
      # shellcheck disable=SC2086
      run_kv "opencl-$w-$b" "$ALL_CPUS" --backend=$b -p "${WL_PMIN[$w]}" -P $((WL_PMIN[$w] + span)) ${WL_ARGS[$w]}
      if [ "$R_OK" != 1 ]; then printf '   %-8s %-8s  %s\n' "$w" "$b" "$(fail_text)"; continue; fi
      pps=$(calc "$span / $R_WALL")
      [ $b = host ] && host_pps=$pps
      awk -v w="$w" -v b="$b" -v span="$span" -v wall="$R_WALL" -v pps="$pps" -v host="$host_pps" 'BEGIN {
        printf "   %-8s %-8s %10.3g %8.2f %12.4g %8s\n", w, b, span, wall, pps,
          (host > 0) ? sprintf("%.3f", pps / host) : "-" }'
    done
  done
fi

# ---- 10. GPU kernels' machine code ---------------------------------------------
# bench/sass_measure.py (its opening comment has the method): the check kernels
# compiled with nvcc per architecture the build makes, SASS instructions per
# prime-step, registers, occupancy and paper rates of three GPU classes; AMD
# from clang-15 where installed. cuobjdump comes from PyPI into $BUILD/sass-tools.
if want 10; then
section "10. GPU kernels' machine code (bench/sass_measure.py: SASS per prime-step, registers, paper rates)"
if ! command -v nvcc >/dev/null; then
  echo "   skipped: no nvcc on PATH"
else
  python3 bench/sass_measure.py --tools "$BUILD/sass-tools" --walk 80,120 || echo "   FAILED: bench/sass_measure.py"
fi
fi

# ---- end -----------------------------------------------------------------------
echo
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg); total $(( $(date +%s) - T_START )) s; $RUNS program runs"
if [ "${KV_BENCH_KEEP:-1}" = 1 ]; then echo "logs: $WORK/runs"; else rm -rf "$WORK"; fi
exit 0
