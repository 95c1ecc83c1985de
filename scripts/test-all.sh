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
# The wall-clock time of each stage, from its "==" line to the next one, for
# the summary's last line.
stage_times=()
stage_name=""
stage_began=$SECONDS
begin_stage() {
  end_stage
  stage_name=$1
  stage_began=$SECONDS
  echo "== $1"
}
end_stage() {
  [[ -n $stage_name ]] && stage_times+=("$stage_name $((SECONDS - stage_began)) s")
  stage_name=""
}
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

begin_stage "include floors"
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
# no debug information (and every test program's own sources compile at -Og,
# cmake/VarnelTesting.cmake).
san_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
           "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
plain_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
             "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG")
asan_config=(-DVARNEL_SANITIZE=address -DVARNEL_BUILD_APP=OFF -DVARNEL_BUILD_TESTS=ON -DVARNEL_BUILD_BENCH=OFF)
tsan_config=(-DVARNEL_SANITIZE=thread -DVARNEL_BUILD_APP=OFF -DVARNEL_BUILD_TESTS=ON -DVARNEL_BUILD_BENCH=OFF)
# Every part is switched on in the last build: options stay cached in the
# build folder, so one earlier configure without the app would otherwise drop
# its tests.
all_config=(-DVARNEL_SANITIZE= -DVARNEL_BUILD_APP=ON -DVARNEL_BUILD_TESTS=ON -DVARNEL_BUILD_BENCH=ON)

# build_folder <dir> <configure arguments...>: configures and builds one folder.
build_folder() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null && cmake --build "$dir" -j "$jobs"
}

# Most tests wait on sockets, timers and other processes, so while a stage's
# tests run, the next stage's folder builds beside them at idle priority: it
# takes only the processor time the tests leave, and the tests run as they
# would alone. Its output goes to build-stage.log in that folder and is shown
# under its own stage, whose tests start once it is done.
background_pid=""
background_dir=""
start_background_build() {
  background_dir=$1
  mkdir -p "$background_dir"
  (
    chrt --idle -p 0 "$BASHPID" >/dev/null 2>&1 || renice -n 19 -p "$BASHPID" >/dev/null 2>&1
    build_folder "$@"
  ) >"$background_dir/build-stage.log" 2>&1 &
  background_pid=$!
}
# Gives a process and everything it started normal priority again (the
# process first, so what it starts from then on inherits that).
normal_priority() {
  local child
  chrt --all-tasks --other -p 0 "$1" >/dev/null 2>&1 || renice -n 0 -p "$1" >/dev/null 2>&1
  for child in $(grep -l "^PPid:[[:space:]]*$1\$" /proc/[0-9]*/status 2>/dev/null | cut -d/ -f3); do
    normal_priority "$child"
  done
}
# Once its stage needs it, the background build goes on at normal priority,
# on a shared machine too; then its output is shown, the rest of it as it
# comes, and its status returned once it is done.
finish_background_build() {
  local status=0
  normal_priority "$background_pid"
  tail -n +1 -f --pid="$background_pid" "$background_dir/build-stage.log"
  wait "$background_pid" || status=$?
  return $status
}
# ctest starts the tests that took longest first when it knows their times,
# which keeps a long test from running alone at the end; a new folder takes
# the times of the previous stage's run.
take_test_times() {
  local from="$1/Testing/Temporary/CTestCostData.txt" to="$2/Testing/Temporary"
  if [[ -f $from && ! -f $to/CTestCostData.txt ]]; then
    mkdir -p "$to" && cp "$from" "$to/"
  fi
}

begin_stage "engine tests under ASan+UBSan"
build_folder "$root/build-asan" "${san_flags[@]}" "${asan_config[@]}"
asan_built=$?
start_background_build "$root/build-tsan" "${san_flags[@]}" "${tsan_config[@]}"
if ((asan_built == 0)); then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest_stage "ASan+UBSan engine tests" "$root/build-asan" -L engine -j "$jobs" --output-on-failure
else
  failed=1
  summary+=("ASan+UBSan engine tests: build FAILED")
fi

begin_stage "engine tests under TSan"
finish_background_build
tsan_built=$?
start_background_build "$root/build" "${plain_flags[@]}" "${all_config[@]}"
if ((tsan_built == 0)); then
  take_test_times "$root/build-asan" "$root/build-tsan"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest_stage "TSan engine tests" "$root/build-tsan" -L engine -j "$jobs" --output-on-failure
else
  failed=1
  summary+=("TSan engine tests: build FAILED")
fi

if [[ -x "$root/scripts/fuzz.sh" ]]; then
  begin_stage "fuzzing"
  if bash "$root/scripts/fuzz.sh"; then
    summary+=("fuzzing: passed")
  else
    failed=1
    summary+=("fuzzing: FAILED (see the fuzz: lines above)")
  fi
fi

begin_stage "all tests"
# Nothing builds beside the last stage, and its tests leave most of the
# processor time unused, so twice as many run at once.
if finish_background_build; then
  take_test_times "$root/build-tsan" "$root/build"
  ctest_stage "all tests" "$root/build" -j "$((jobs * 2))" --output-on-failure
else
  failed=1
  summary+=("all tests: build FAILED")
fi
end_stage
echo "== summary"
printf '%s\n' "${summary[@]}"
echo "stage times: $(IFS=,; echo "${stage_times[*]}" | sed 's/,/, /g'), in all $SECONDS s"
exit $failed
