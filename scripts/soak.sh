#!/usr/bin/env bash
# Runs "a day in the field" (tests/soak/) with MINUTES (default 30) of
# injected faults on the normal build, building what it needs. The seed is
# printed; MOXF_SOAK_SEED=N repeats a run's plan, MOXF_SOAK_HANDHELDS sets the
# fleet (default 200), MOXF_SOAK_FAULTS the kinds of fault (default all:
# delay,throttle,cut,reset,blackhole).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
minutes="${1:-30}"
bash "$root/scripts/deps.sh"
build="$root/build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DMOXF_WERROR=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j2 --target MoxFServ soak_tests
MOXF_SOAK_SECONDS=$((minutes * 60)) "$build/tests/soak_tests"
