#!/usr/bin/env bash
# Builds the Intel HEX loader's fuzz target (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in a build folder of its own and runs it.
#
#   tests/fuzz/run-fuzz.sh --smoke            short run through CTest, as CI does (15 s)
#   tests/fuzz/run-fuzz.sh [--time SECONDS]   long run (default 3600 s), corpus kept in the
#                                             build folder, crashes written there too
#   options: --build DIR (default: build-fuzz beside the sources), --jobs N (fuzzing
#            processes for long runs, default 1)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
build="$src/build-fuzz"
mode=long
seconds=3600
jobs=1
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) mode=smoke ;;
    --time) seconds="$2"; shift ;;
    --build) build="$2"; shift ;;
    --jobs) jobs="$2"; shift ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "run-fuzz.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTOLVANE_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz_hex_loader

if [ "$mode" = smoke ]; then
  exec ctest --test-dir "$build" -L fuzz --output-on-failure
fi

corpus="$build/tests/fuzz/corpus-hex"
mkdir -p "$corpus" "$build/tests/fuzz/crashes"
cd "$build/tests/fuzz/crashes"
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1
exec "$build/tests/fuzz/fuzz_hex_loader" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -dict="$here/hex.dict" -jobs="$jobs" -workers="$jobs" -print_final_stats=1 "$corpus" "$here/corpus/hex"
