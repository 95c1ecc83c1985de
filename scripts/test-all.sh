#!/usr/bin/env bash
# Installs what is needed, checks that every include points down, builds
# everything and runs every test: the engine tests under
# AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer, short
# fuzzing runs, then the whole suite in the normal build with ctest's
# summary, and last one line per stage.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
export QT_QPA_PLATFORM=offscreen

bash "$root/scripts/setup.sh" || exit 1
failed=0
# One line per stage for the summary at the end, which a log cut to its last
# lines still shows.
summary=()
# Runs a ctest stage and records its outcome: the names of the tests that
# failed, from ctest's own list of them. A test that fails is run once more;
# one that then passes keeps the stage green but is named in the summary, its
# first failure's output stays in the log above.
ctest_stage() {
  local name=$1 dir=$2
  shift 2
  local log="$dir/ctest-stage.log"
  if ctest --test-dir "$dir" --repeat until-pass:2 "$@" 2>&1 | tee "$log"; then
    local again
    again=$(grep -E 'Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "$log" | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .*/\1/' | sort -u | paste -sd, -)
    summary+=("$name: passed${again:+ (failed once, passed when run again: $again)}")
  else
    failed=1
    local list="$dir/Testing/Temporary/LastTestsFailed.log" names=""
    [[ -f $list ]] && names=$(cut -d: -f2- "$list" | head -n 20 | paste -sd, -)
    summary+=("$name: FAILED $names")
  fi
}

echo "== include floors"
# The floors of the engine and the application (scripts/check-includes.py),
# and the check's own cases.
if python3 "$root/scripts/check-includes.py" && python3 "$root/scripts/check_includes_test.py"; then
  summary+=("include floors: passed")
else
  failed=1
  summary+=("include floors: FAILED (see the lines after == include floors)")
fi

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
    ctest_stage "ASan+UBSan engine tests" "$root/build-asan" -L engine -j "$jobs" --output-on-failure
else
  failed=1
  summary+=("ASan+UBSan engine tests: build FAILED")
fi

echo "== engine tests under TSan"
if cmake -S "$root" -B "$root/build-tsan" -G Ninja "${san_flags[@]}" -DVARNEL_SANITIZE=thread \
      -DVARNEL_BUILD_APP=OFF -DVARNEL_BUILD_TESTS=ON -DVARNEL_BUILD_BENCH=OFF >/dev/null &&
   cmake --build "$root/build-tsan" -j "$jobs"; then
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest_stage "TSan engine tests" "$root/build-tsan" -L engine -j "$jobs" --output-on-failure
else
  failed=1
  summary+=("TSan engine tests: build FAILED")
fi

if [[ -x "$root/scripts/fuzz.sh" ]]; then
  echo "== fuzzing"
  if bash "$root/scripts/fuzz.sh"; then
    summary+=("fuzzing: passed")
  else
    failed=1
    summary+=("fuzzing: FAILED (see the fuzz: lines above)")
  fi
fi

echo "== all tests"
# Every part is switched on here: options stay cached in the build folder, so
# one earlier configure without the app would otherwise drop its tests.
if cmake -S "$root" -B "$root/build" -G Ninja "${plain_flags[@]}" -DVARNEL_SANITIZE= -DVARNEL_BUILD_APP=ON \
      -DVARNEL_BUILD_TESTS=ON -DVARNEL_BUILD_BENCH=ON >/dev/null &&
   cmake --build "$root/build" -j "$jobs"; then
  ctest_stage "all tests" "$root/build" -j "$jobs" --output-on-failure
else
  failed=1
  summary+=("all tests: build FAILED")
fi
echo "== summary"
printf '%s\n' "${summary[@]}"
exit $failed
