#!/usr/bin/env bash
# Builds the project under AddressSanitizer + UndefinedBehaviorSanitizer and
# runs every test; smoke-runs each benchmark once and each fuzz target briefly;
# runs every test but the e2e ones under ThreadSanitizer.
# The log ends on the wall time of each phase and the slowest tests.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
build=build-test
tsan_build=build-tsan
fuzz_build=build-fuzz
fuzz_budget=${FUZZ_BUDGET_SECONDS:-150}   # all fuzz targets together: with their start-ups, within 3 minutes
fuzz_max=${FUZZ_MAX_SECONDS:-30}          # one target at most
tab=$'\t'
# CI builds each tree once from nothing: batches of 32 files per translation
# unit, not the developer trees' 8, so the headers and inline code every file
# of a batch shares are compiled a quarter as often (a third less processor
# time for two batches of 8 merged into one).
unity=(-DPROJECT_UNITY_TEST_BATCH=32 -DPROJECT_UNITY_LIBRARY_BATCH=32)

# Wall time and processor time (user + system of the commands run) per
# phase, printed at the end (also when a phase fails). On a shared machine the
# processor time is the steadier figure.
phase_names=()
phase_secs=()
phase_cpus=()
phase_name=""
phase_start=0
phase_cpu=0
run_start=$SECONDS
times_file=$(mktemp)
children_cpu() {
  # Sets cpu to the second line of `times`: the children's user and system
  # seconds (run in this shell: a subshell would see only its own children).
  times > "$times_file"
  cpu=$(sed -n 2p "$times_file" | awk '{ n = 0; for (i = 1; i <= 2; ++i) { split($i, a, /[ms]/); n += a[1] * 60 + a[2] } printf "%d", n }')
}
phase() {
  local now=$SECONDS cpu
  children_cpu
  if [ -n "$phase_name" ]; then
    phase_names+=("$phase_name")
    phase_secs+=($(( now - phase_start )))
    phase_cpus+=($(( cpu - phase_cpu )))
  fi
  phase_name=$1
  phase_start=$now
  phase_cpu=$cpu
  [ -n "$phase_name" ] && echo "== $phase_name"
  return 0
}
report_times() {
  local status=$?
  phase ""
  echo "== time per phase (wall, processor)"
  local i
  for i in "${!phase_names[@]}"; do
    printf '%6ds %7ds  %s\n' "${phase_secs[$i]}" "${phase_cpus[$i]}" "${phase_names[$i]}"
  done
  local cpu
  children_cpu
  rm -f "$times_file"
  printf '%6ds %7ds  total\n' $(( SECONDS - run_start )) "$cpu"
  if [ -s "${times_log:-}" ]; then
    # One line per test: "<seconds>\t<name>\t<labels joined by ;>".
    echo "== 15 slowest tests"
    sort -t "$tab" -k1,1 -rn "$times_log" | awk -F "$tab" 'NR <= 15 { printf "%8.2fs  %s\n", $1, $2 }'
    echo "== slowest test per label"
    awk -F "$tab" '{ n = split($3, l, ";"); for (i = 1; i <= n; ++i) if (!(l[i] in t) || $1 > t[l[i]]) { t[l[i]] = $1; w[l[i]] = $2 } }
      END { for (k in t) printf "%8.2fs  %-20s %s\n", t[k], k, w[k] }' "$times_log" | sort -k2,2
    cut -f1 "$times_log" | sort -n |
      awk '{ t[NR] = $1; s += $1 } END { if (NR) printf "%d tests, median %.2fs, mean %.2fs\n", NR, t[int((NR + 1) / 2)], s / NR }'
  fi
  # The run's own status, not that of the report's last command.
  exit "$status"
}
trap report_times EXIT

# The three trees take about 8 GB (the sanitizer tree 6, the fuzz tree 2); a
# link that fails for want of space is easier read with this.
echo "-- free disk space here: $(df -h --output=avail . | tail -1 | tr -d ' ')"

phase "include order (tools/layers.txt)"
python3 tools/check-layers.py
phase "plain locks (tools/plain-locks.txt)"
python3 tools/check-locks.py
# The layout check runs clang-format file by file on one core: beside the
# builds, its answer read before the tests.
format_log=$(mktemp)
bash tools/check-format.sh > "$format_log" 2>&1 &
format_pid=$!

phase "configure ($build, sanitizers on)"
cmake -S . -B "$build" -G Ninja -DPROJECT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug "${unity[@]}"
phase "build ($build)"
cmake --build "$build" -j"$jobs"

phase "benchmarks (one short run each, no ratio asserted)"
BUILD_DIR="$build" BENCH_JOBS="$jobs" bench/run --benchmark_min_time=0.001

if command -v clang++ >/dev/null 2>&1; then
  phase "configure ($fuzz_build)"
  CC=clang CXX=clang++ cmake -S . -B "$fuzz_build" -G Ninja -DPROJECT_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo "${unity[@]}"
  phase "build ($fuzz_build)"
  cmake --build "$fuzz_build" --target fuzzers -j"$jobs"
  phase "fuzz runs"
  mapfile -t fuzzers < <(find "$fuzz_build/fuzz" -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort)
  if [ ${#fuzzers[@]} -gt 0 ]; then
    # Targets run side by side, one per core; the budget covers all rounds.
    rounds=$(( (${#fuzzers[@]} + jobs - 1) / jobs ))
    per=$(( fuzz_budget / rounds ))
    [ "$per" -gt "$fuzz_max" ] && per=$fuzz_max
    [ "$per" -lt 1 ] && per=1
    echo "-- ${#fuzzers[@]} targets, ${per}s each, $jobs at a time"
    run_fuzzer() {
      local f=$1 name corpus seeds
      name=$(basename "$f")
      corpus="$fuzz_build/corpus/$name"
      seeds="fuzz/corpus/${name%_fuzz}"
      mkdir -p "$corpus"
      local args=(-max_total_time="$per" -print_final_stats=0 -detect_leaks=1 "$corpus")
      [ -d "$seeds" ] && args+=("$seeds")
      [ -f "fuzz/${name%_fuzz}.dict" ] && args+=("-dict=fuzz/${name%_fuzz}.dict")
      if "$f" "${args[@]}" >"$fuzz_build/$name.log" 2>&1; then
        echo "-- $name: no crash, leak or sanitizer report"
      else
        echo "-- $name FAILED:"
        tail -50 "$fuzz_build/$name.log"
        return 1
      fi
    }
    pids=()
    failed=0
    for f in "${fuzzers[@]}"; do
      run_fuzzer "$f" &
      pids+=($!)
      if [ ${#pids[@]} -ge "$jobs" ]; then
        wait "${pids[0]}" || failed=1
        pids=("${pids[@]:1}")
      fi
    done
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    [ "$failed" -eq 0 ] || exit 1
  fi
else
  echo "== fuzz targets skipped: clang++ not found"
fi

phase "layout of changed lines (.clang-format, run beside the builds)"
format_status=0
wait "$format_pid" || format_status=$?
cat "$format_log"
rm -f "$format_log"
[ "$format_status" -eq 0 ] || exit 1

phase "tests"
# Each test binary runs whole, in one process, its tests shuffled with a seed
# printed here (TEST_SEED replays one); a failure prints the command that
# replays it. Binaries listed in tools/whole-binaries.leave-out run one
# process per test instead, beside them. `ctest --test-dir build-test -L
# <label>` still runs one process per test, as developers do.
seed=${TEST_SEED:-$(( (RANDOM << 15 | RANDOM) % 99999 + 1 ))}
times_log="$build/test-times.txt"
echo "-- test seed $seed"
# Twice the cores for the binaries run whole: a test spends much of its time
# waiting (loopback servers, timers, appsim children). The left-out tests run
# one process per core beside them.
python3 tools/whole-binaries.py "$build" --seed "$seed" --jobs "$(( jobs * 2 ))" --per-test-jobs "$jobs" \
  --leave-out tools/whole-binaries.leave-out --times "$times_log"

# The thread sanitizer tree: its gate's test executables (every label but
# e2e, cmake/ProjectTesting.cmake's PROJECT_TSAN_GATE_SKIP_LABELS), line
# tables only, unity batches as above. Each binary runs whole and shuffled
# with the same seed; a race report fails its test (halt_on_error), so the
# run fails as on an address error.
phase "configure ($tsan_build, thread sanitizer)"
cmake -S . -B "$tsan_build" -G Ninja -DPROJECT_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DPROJECT_BENCH=OFF "${unity[@]}"
phase "build ($tsan_build: every test but e2e)"
cmake --build "$tsan_build" --target tsan_gate -j"$jobs"
phase "thread sanitizer tests"
echo "-- test seed $seed"
python3 tools/whole-binaries.py "$tsan_build" --seed "$seed" --jobs "$jobs" --per-test-jobs 0 \
  --skip-label '^e2e$'
