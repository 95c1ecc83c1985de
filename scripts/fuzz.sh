#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) in build-fuzz and runs
# each one briefly from its committed seed corpus, one per core at a time.
# Exits non-zero when a
# target crashes or the build fails. FUZZ_SECONDS sets the time per target.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

seconds=${FUZZ_SECONDS:-20}
build="$root/build-fuzz"
# Every engine/<folder>/fuzz/<name>_fuzz.cpp is a target; its seeds are in
# engine/<folder>/fuzz/corpus/<name>.
targets=()
for source in "$root"/engine/*/fuzz/*_fuzz.cpp; do
  folder=$(basename "$(dirname "$(dirname "$source")")")
  targets+=("$folder/$(basename "$source" .cpp)")
done

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNEL_SANITIZE=address -DVARNEL_BUILD_FUZZ=ON \
  -DVARNEL_BUILD_APP=OFF -DVARNEL_BUILD_TESTS=OFF -DVARNEL_BUILD_BENCH=OFF >/dev/null || exit 1
cmake --build "$build" -j "$jobs" --target "${targets[@]##*/}" || exit 1

# One target per core at a time; each writes its own log.
run_target() {
  local folder=$1 target=$2
  local seeds="$root/engine/$folder/fuzz/corpus/${target%_fuzz}"
  # New inputs go to a scratch directory; the committed seeds stay as they are.
  local work="$build/fuzz-work/$target"
  rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/engine/$folder/fuzz/$target" -seed=1 -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds" 2>"$work/log"
}

declare -A pid_of
for entry in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n; done
  run_target "${entry%%/*}" "${entry##*/}" &
  pid_of[$entry]=$!
done

failed=0
for entry in "${targets[@]}"; do
  target=${entry##*/}
  work="$build/fuzz-work/$target"
  echo "== $target (${seconds}s)"
  if ! wait "${pid_of[$entry]}"; then
    tail -n 60 "$work/log"
    echo "fuzz: $target failed; reproducer in $work/artifacts/"
    failed=1
  else
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$work/log" || true
  fi
done
exit $failed
