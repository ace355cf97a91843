#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
# libcrypt-dev for crypt(3) with yescrypt (per-account passwords); adduser for
# the package's own test, lintian to check the package, logrotate to rotate
# the installed server's transfer log there and fail2ban to match its
# refusals, before and after the rotation; clang-14 and
# libclang-rt-14-dev for the fuzz targets (libFuzzer); haproxy for the test of
# several instances behind a balancer (run by the test itself, never as a service);
# libcpp-httplib-dev (and pkg-config, which finds it) for the status page,
# and Chromium to load that page headless, as a browser shows it.
packages=(cmake g++ make pkg-config libasio-dev libcrypt-dev libcpp-httplib-dev libgtest-dev libgmock-dev
          libbenchmark-dev adduser lintian logrotate fail2ban clang-14 libclang-rt-14-dev haproxy
          chromium)
# Tools some tests use where they install: systemd-analyze checks the unit,
# GlusterFS the stage of several machines on one replicated volume; a test
# without its tool says it skipped.
optional=(systemd glusterfs-server glusterfs-client)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
wanted=()
for p in "${optional[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || wanted+=("$p")
done
if ((${#missing[@]} + ${#wanted[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  if ((${#missing[@]})); then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
  fi
  for p in "${wanted[@]}"; do
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "$p" ||
      echo "deps: $p did not install; the tests that use it skip" >&2
  done
fi
