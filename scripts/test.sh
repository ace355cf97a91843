#!/usr/bin/env bash
# Builds and runs every test twice: a Release build with warnings as errors
# (and its tests of several instances again on a GlusterFS volume, as several
# machines would share it, and bench/stall.sh: one brick stalled under load,
# a missed goal fails it unless MOXF_STALL_GATE=0), then one with AddressSanitizer and UndefinedBehaviorSanitizer that fails on
# any report; then the Windows cross build with its tests under Wine; then
# runs each fuzz target for a minute (MOXF_FUZZ_SECONDS).
# With --quick: only the Release build and its tests, for day-to-day work.
# Run from anywhere; installs what it needs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: test.sh [--quick]" >&2; exit 2 ;;
esac
bash "$root/scripts/deps.sh"

run_suite() {
  local dir="$1"; shift
  cmake -S "$root" -B "$dir" -DMOXF_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j2
  (cd "$dir" && ctest --output-on-failure -j2 --timeout 300)
}

echo "== normal build (Release)"
run_suite "$root/build" -DCMAKE_BUILD_TYPE=Release
if [ "$quick" -eq 1 ]; then exit 0; fi
echo "== several machines on one GlusterFS volume"
bash "$root/scripts/gluster.sh" test "$root/build"
# One brick stopped under load (it sets up its own volume, or says why it
# skips). A missed goal fails the stage; MOXF_STALL_GATE=0 only shows it.
echo "== a GlusterFS brick that stalls"
stall=0
bash "$root/bench/stall.sh" "$root/build/MoxFServ" || stall=$?
if [ "$stall" -ne 0 ]; then
  if [ "${MOXF_STALL_GATE:-1}" = 1 ]; then
    echo "== the stalled brick's goals were missed (exit $stall); MOXF_STALL_GATE=1 fails the stage"
    exit "$stall"
  fi
  echo "== the stalled brick's goals were missed (exit $stall); MOXF_STALL_GATE=0 lets the stage go on"
fi
echo "== sanitizer build (address, undefined)"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
run_suite "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DMOXF_SANITIZE=ON -DMOXF_BENCH=OFF
echo "== Windows build (MinGW-w64) and its tests under Wine"
MOXF_CLIENT_BIN="$root/build/moxfclient" bash "$root/scripts/windows.sh"
echo "== fuzzing"
bash "$root/scripts/fuzz.sh" "${MOXF_FUZZ_SECONDS:-60}"
