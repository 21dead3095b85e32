#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# in a build folder of its own and runs them: hex (the Intel HEX loader), hexcheck (the
# service tool's strict HEX check), dfu (the boot loader's replies), hid (the device's
# HID replies).
#
#   tests/fuzz/run-fuzz.sh --smoke            short run of every target through CTest, as
#                                             CI does (12 s each, run side by side)
#   tests/fuzz/run-fuzz.sh [--time SECONDS]   long run (default 3600 s) of every target at
#                                             once, corpora kept in the build folder,
#                                             crashes and logs in build-fuzz/tests/fuzz/crashes-NAME
#   options: --build DIR (default: build-fuzz beside the sources), --jobs N (fuzzing
#            processes per target for long runs, default 1), --only NAME (one target)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
build="$src/build-fuzz"
mode=long
seconds=3600
jobs=1
targets="hex hexcheck dfu hid"
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) mode=smoke ;;
    --time) seconds="$2"; shift ;;
    --build) build="$2"; shift ;;
    --jobs) jobs="$2"; shift ;;
    --only) targets="$2"; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "run-fuzz.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTOLVANE_FUZZ=ON >/dev/null
build_targets=()
for t in $targets; do build_targets+=("fuzz_$t"); done
cmake --build "$build" --target "${build_targets[@]}"

if [ "$mode" = smoke ]; then
  regex="^fuzz_($(echo $targets | tr ' ' '|'))_smoke\$"
  exec ctest --test-dir "$build" -L fuzz -R "$regex" -j4 --output-on-failure
fi

export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1
pids=()
for t in $targets; do
  corpus="$build/tests/fuzz/corpus-$t"
  out="$build/tests/fuzz/crashes-$t"
  mkdir -p "$corpus" "$out"
  dict=()
  [ -f "$here/$t.dict" ] && dict=(-dict="$here/$t.dict")
  ( cd "$out" && exec "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      "${dict[@]}" -jobs="$jobs" -workers="$jobs" -print_final_stats=1 -artifact_prefix="$out/" \
      "$corpus" "$here/corpus/$t" \
      >"$out/run.log" 2>&1 ) &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
for t in $targets; do
  echo "== $t"; grep -h -E "stat::number_of_executed_units|stat::average_exec_per_sec|DONE" \
    "$build/tests/fuzz/crashes-$t"/fuzz-*.log 2>/dev/null || true
done
exit $status
