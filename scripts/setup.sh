#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Does nothing when every package is there; runs `apt-get update` only when
# something has to be installed.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config clang-format
  libpcre2-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  hyperfine time python3
  # the fuzz preset: clang 16 with libc++ and its sanitizer and libFuzzer runtimes
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "setup: missing packages: ${missing[*]}; run this script as root to install them" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
