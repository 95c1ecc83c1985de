#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the engine
# tests under AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer,
# short fuzzing runs,
# then the whole suite in the normal build, whose ctest summary closes the run.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
export QT_QPA_PLATFORM=offscreen

bash "$root/scripts/setup.sh" || exit 1
failed=0
# Compile time rules the run on a small machine: the sanitizer builds keep
# line tables for their reports and optimise lightly, the last build carries
# no debug information.
san_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
           "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
plain_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
             "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG")

echo "== engine tests under ASan+UBSan"
if cmake -S "$root" -B "$root/build-asan" -G Ninja "${san_flags[@]}" -DVARNEL_SANITIZE=address \
      -DVARNEL_BUILD_APP=OFF -DVARNEL_BUILD_TESTS=ON -DVARNEL_BUILD_BENCH=OFF >/dev/null &&
   cmake --build "$root/build-asan" -j "$jobs"; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$root/build-asan" -L engine -j "$jobs" --output-on-failure || failed=1
else
  failed=1
fi

echo "== engine tests under TSan"
if cmake -S "$root" -B "$root/build-tsan" -G Ninja "${san_flags[@]}" -DVARNEL_SANITIZE=thread \
      -DVARNEL_BUILD_APP=OFF -DVARNEL_BUILD_TESTS=ON -DVARNEL_BUILD_BENCH=OFF >/dev/null &&
   cmake --build "$root/build-tsan" -j "$jobs"; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir "$root/build-tsan" -L engine -j "$jobs" --output-on-failure || failed=1
else
  failed=1
fi

if [[ -x "$root/scripts/fuzz.sh" ]]; then
  echo "== fuzzing"
  bash "$root/scripts/fuzz.sh" || failed=1
fi

echo "== all tests"
# Every part is switched on here: options stay cached in the build folder, so
# one earlier configure without the app would otherwise drop its tests.
if cmake -S "$root" -B "$root/build" -G Ninja "${plain_flags[@]}" -DVARNEL_SANITIZE= -DVARNEL_BUILD_APP=ON \
      -DVARNEL_BUILD_TESTS=ON -DVARNEL_BUILD_BENCH=ON >/dev/null &&
   cmake --build "$root/build" -j "$jobs"; then
  ctest --test-dir "$root/build" -j "$jobs" --output-on-failure || failed=1
else
  failed=1
fi
exit $failed
