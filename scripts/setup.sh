#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Does nothing when every package is there; runs `apt-get update` only when
# something has to be installed.
#
# `setup.sh windows` adds what the Windows cross-build needs: Debian's
# mingw-w64 compiler, wine64 to run the tests, and a deb-src entry (a file of
# its own under /etc/apt/sources.list.d/) so that PCRE2 can be built from
# Debian's source package.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config clang-format
  libpcre2-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  hyperfine time python3
  # the fuzz preset: clang 16 with libc++ and its sanitizer and libFuzzer runtimes
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev
  # the Debian package (CPack runs file and dpkg-shlibdeps) and its check:
  # lintian, and man to render the manual pages
  dpkg-dev file lintian man-db
)

sources_file=/etc/apt/sources.list.d/velmar-deb-src.sources
need_sources=false
if [[ ${1:-} == windows ]]; then
  packages+=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev googletest)
  [[ -f $sources_file ]] || need_sources=true
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if ((${#missing[@]} == 0)) && ! $need_sources; then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "setup: missing packages: ${missing[*]}; run this script as root to install them" >&2
  exit 1
fi

if $need_sources; then
  echo "setup: adding Debian's source packages ($sources_file)"
  cat > "$sources_file" <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
