#!/usr/bin/env bash
# Runs fuzz targets for a set time each, as many at once as there are cores:
#   fuzz/run.sh SECONDS [TARGET...]        (default: every target)
# Builds nothing (the Makefile's fuzz targets build first). New inputs go to
# build/fuzz/corpus/<target>; the committed seeds and regression inputs in
# fuzz/corpus/<target> are read, never written. A crash, leak, time-out or failed check
# leaves its input in build/fuzz/artifacts/ and makes this script fail. Each target must
# run as root: it enters private network and mount namespaces of its own.
set -uo pipefail

cd "$(dirname "$0")/.."
seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_client_stream fuzz_datagram fuzz_splitters fuzz_registration)

# Scratch directories of runs that ended without their exit handler (a crash): empty,
# named after their process.
sweep_scratch() {
  for dir in /tmp/zv-fuzz-*-*; do
    [ -d "$dir" ] || continue
    pid=${dir##*-}
    [[ $pid =~ ^[0-9]+$ ]] && [ ! -d "/proc/$pid" ] && rmdir "$dir" 2>/dev/null
  done
  return 0
}

# One target's run; its verdict goes to build/fuzz/logs/TARGET.verdict.
run_target() {
  local t=$1 bin=build/fuzz/fuzz/$1 log=build/fuzz/logs/$1.log rc
  "$bin" -max_total_time="$seconds" -timeout=10 -max_len=8192 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$t-" "build/fuzz/corpus/$t" "fuzz/corpus/$t" \
    >"$log" 2>&1
  rc=$?
  if [ $rc -ne 0 ]; then
    {
      echo "fuzz: $t FAILED (status $rc); the input is in build/fuzz/artifacts/:"
      grep -E "ERROR|fuzz check failed|SUMMARY|Test unit written" "$log" | head -20
    } >"build/fuzz/logs/$t.verdict"
  else
    {
      echo -n "fuzz: $t done: "
      grep -E "^stat::number_of_executed_units|^#[0-9]+[[:space:]]+DONE" "$log" | tr '\n' ' '
      echo
    } >"build/fuzz/logs/$t.verdict"
  fi
  return $rc
}

for t in "${targets[@]}"; do
  [ -x "build/fuzz/fuzz/$t" ] || { echo "fuzz: build/fuzz/fuzz/$t is missing (make fuzz-build)" >&2; exit 2; }
done
mkdir -p build/fuzz/artifacts build/fuzz/logs
for t in "${targets[@]}"; do mkdir -p "build/fuzz/corpus/$t"; done

# Each target takes one core: as many run at once as there are cores (FUZZ_JOBS), so the
# time each target is given is the same and the whole run is shorter.
jobs=${FUZZ_JOBS:-$(nproc)}
status=0
for ((i = 0; i < ${#targets[@]}; i += jobs)); do
  pids=() batch=("${targets[@]:i:jobs}")
  for t in "${batch[@]}"; do
    rm -f "build/fuzz/logs/$t.verdict"
    echo "fuzz: $t for ${seconds}s (log: build/fuzz/logs/$t.log)"
    run_target "$t" &
    pids+=($!)
  done
  for j in "${!pids[@]}"; do
    wait "${pids[$j]}" || status=1
    verdict=build/fuzz/logs/${batch[$j]}.verdict
    if grep -q FAILED "$verdict"; then cat "$verdict" >&2; else cat "$verdict"; fi
  done
  sweep_scratch
done
exit $status
