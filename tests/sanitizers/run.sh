#!/usr/bin/env bash
# Builds the tests of some tiers with ThreadSanitizer or AddressSanitizer (the presets
# "tsan" and "asan", build folders build-tsan and build-asan beside the sources) and runs
# them with the suppressions kept beside this script. Any report in our code fails the
# test it came from.
#
#   tests/sanitizers/run.sh tsan|asan [--exclude-label LABEL]... [TIER...]
#                                   tiers are folders of tests/ (default: unit hid dfu
#                                   e2e); tests with LABEL (e.g. strict) are left out
#   CTEST_PARALLEL_LEVEL sets how many tests run at once (default: the number of cores)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$here/../.." && pwd)"
kind="${1:-}"
case "$kind" in
  tsan|asan) shift ;;
  *) echo "usage: $0 tsan|asan [--exclude-label LABEL]... [TIER...]" >&2; exit 2 ;;
esac
ctest_args=()
while [ $# -gt 0 ] && [ "$1" = --exclude-label ]; do
  [ $# -ge 2 ] || { echo "$0: --exclude-label needs a label" >&2; exit 2; }
  ctest_args+=(-LE "$2")
  shift 2
done
tiers=("$@")
[ ${#tiers[@]} -gt 0 ] || tiers=(unit hid dfu e2e)
build="$src/build-$kind"

# The same settings as the presets of that name. While building, test discovery runs
# the test programs, so reports are kept quiet then.
if [ "$kind" = tsan ]; then
  build_env=(TSAN_OPTIONS=report_bugs=0)
  test_env=("TSAN_OPTIONS=suppressions=$here/tsan.supp halt_on_error=0 exitcode=66 second_deadlock_stack=1")
else
  build_env=(ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0)
  test_env=(ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1
            "LSAN_OPTIONS=suppressions=$here/lsan.supp:print_suppressions=0")
fi

cd "$src"
cmake --preset "$kind" >/dev/null
targets=()
for t in "${tiers[@]}"; do targets+=("tests/$t/all"); done
env "${build_env[@]}" cmake --build "$build" --target "${targets[@]}"

status=0
for t in "${tiers[@]}"; do
  echo "== $kind: tests/$t"
  env "${test_env[@]}" ctest --test-dir "$build/tests/$t" --output-on-failure \
    -j "${CTEST_PARALLEL_LEVEL:-$(nproc)}" "${ctest_args[@]}" || status=1
done
exit $status
