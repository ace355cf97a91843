#!/usr/bin/env bash
# The Windows build: cross-builds MoxFServ.exe and moxfclient.exe with
# MinGW-w64, checks that they need no DLL beside them, and runs the Windows
# tests under Wine: the unit tests, then the service end to end with the
# native client. Installs what it needs. Run from anywhere:
#   bash scripts/windows.sh [--build-only]
# MOXF_WINDOWS_BUILD names the build directory (default build-windows);
# MOXF_CLIENT_BIN the native moxfclient (default: build/moxfclient, made
# there when missing).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${MOXF_WINDOWS_BUILD:-$root/build-windows}"
build_only=0
[ "${1:-}" = "--build-only" ] && build_only=1

# The cross compiler (posix thread model), Asio's headers and GoogleTest's
# sources for the build; Wine for the tests.
packages=(cmake make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libasio-dev googletest)
((build_only)) || packages+=(wine wine64 g++ libgtest-dev libgmock-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
fi

cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOXF_WERROR=ON -DMOXF_TESTS="$((build_only ? 0 : 1))" >/dev/null
targets=(MoxFServ moxfclient)
((build_only)) || targets+=(windows_unit_tests moxf_svcctl)
cmake --build "$build" -j2 --target "${targets[@]}"

# Only the system's own DLLs may be imported.
for exe in "$build/MoxFServ.exe" "$build/moxfclient.exe"; do
  bad="$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' |
         grep -viE '^(kernel32|advapi32|ws2_32|mswsock|msvcrt|user32|shell32|ole32|ntdll)\.dll$' || true)"
  if [ -n "$bad" ]; then
    echo "$exe imports DLLs that do not come with Windows: $bad" >&2
    exit 1
  fi
done
echo "built $build/MoxFServ.exe and $build/moxfclient.exe"
((build_only)) && exit 0

client="${MOXF_CLIENT_BIN:-$root/build/moxfclient}"
if [ ! -x "$client" ]; then
  cmake -S "$root" -B "$root/build" -DMOXF_WERROR=ON >/dev/null
  cmake --build "$root/build" -j2 --target moxfclient
fi

echo "== Windows unit tests under Wine"
work="$(mktemp -d /tmp/moxf-wine-unit.XXXXXX)"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
cleanup() {
  timeout 60 wineserver -k >/dev/null 2>&1 || true
  timeout 60 wineserver -w >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
timeout 300 wineboot -i >/dev/null 2>&1
wineserver -p 2>/dev/null || true
(cd "$build" && ctest --output-on-failure --timeout 300 -R '^windows_unit_tests$')
cleanup
trap - EXIT

echo "== Windows service under Wine"
bash "$root/tests/windows/wine_service_test.sh" "$build" "$client"
