#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail
# systemd for systemd-analyze and adduser for the package's own test;
# fail2ban to try the shipped filter on a real transfer log; clang-14 and
# libclang-rt-14-dev for the fuzz targets (libFuzzer).
packages=(cmake g++ make libasio-dev libgtest-dev libgmock-dev libbenchmark-dev systemd adduser
          fail2ban clang-14 libclang-rt-14-dev)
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
