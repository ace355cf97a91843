#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in a build directory of their own and runs each
# for SECONDS (default 60) on a copy of its seed corpus. Fails when any target
# crashes, leaks, hangs or fails one of its checks; the input that did it is
# kept in the build directory's artifacts/. Run from anywhere:
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="${MOXF_FUZZ_BUILD:-$root/build-fuzz}"
bash "$root/scripts/deps.sh"

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOXF_FUZZ=ON -DMOXF_WERROR=ON -DMOXF_TESTS=OFF \
  -DMOXF_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target fuzz_session fuzz_profile fuzz_command

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
artifacts="$build/artifacts"
mkdir -p "$artifacts"
failed=()
# target and the longest input it is given (an upload of two 8192-byte blocks fits)
for entry in session:16384 profile:8192 command:8192; do
  target="${entry%%:*}"
  corpus="$build/corpus/$target"  # the seeds stay as they are in the repository
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp -R "$root/fuzz/corpus/$target/." "$corpus/"
  dict=()
  [ -f "$root/fuzz/$target.dict" ] && dict=("-dict=$root/fuzz/$target.dict")
  echo "== fuzz_$target for ${seconds}s"
  if ! "$build/fuzz/fuzz_$target" "$corpus" "${dict[@]}" -max_total_time="$seconds" \
      -max_len="${entry##*:}" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$target-" 2>"$build/fuzz_$target.log"; then
    tail -n 60 "$build/fuzz_$target.log"
    failed+=("$target")
    continue
  fi
  grep -E '^stat::number_of_executed_units|^Done ' "$build/fuzz_$target.log" || true
done
if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
echo "fuzzing clean"
