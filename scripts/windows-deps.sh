#!/usr/bin/env bash
# Builds the libraries of the Windows cross-build into build/windows-deps/prefix:
# PCRE2 (with JIT, static) from Debian's source package, GoogleTest from
# Debian's sources in /usr/src/googletest, and fmt's headers (used header-only).
# Does nothing when the prefix is complete. Run `scripts/setup.sh windows` first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
deps=$root/build/windows-deps
prefix=$deps/prefix
toolchain=$root/cmake/mingw-w64-x86_64.cmake
stamp=$prefix/.complete

if [[ -f $stamp ]]; then
  exit 0
fi
mkdir -p "$deps/src"

# PCRE2: the version the Linux build links, from Debian's source package;
# where the security archive's sources cannot be reached, the release's own
# source of the same upstream version.
version=$(dpkg-query -W -f='${Version}' libpcre2-dev)
fetch() {
  apt-get source -qq --download-only -o APT::Sandbox::User=root "$1" 2> "$deps/src/fetch.log"
}
if [[ ! -d $deps/src/pcre2 ]]; then
  (
    cd "$deps/src"
    rm -rf pcre2 pcre2_*
    if ! fetch "pcre2=$version"; then
      echo "windows-deps: pcre2 $version has no reachable source; using bookworm's" >&2
      fetch pcre2/bookworm || { cat fetch.log >&2; exit 1; }
    fi
    dpkg-source -x --no-check pcre2_*.dsc pcre2 > /dev/null
    echo "windows-deps: PCRE2 from $(ls pcre2_*.dsc)"
  )
fi
cmake -S "$deps/src/pcre2" -B "$deps/pcre2-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVELMAR_WINDOWS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DPCRE2_SUPPORT_JIT=ON \
  -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF \
  -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_LIBBZ2=OFF \
  -DPCRE2_SUPPORT_LIBZ=OFF -DPCRE2_SUPPORT_LIBEDIT=OFF -DPCRE2_SUPPORT_LIBREADLINE=OFF \
  > /dev/null
cmake --build "$deps/pcre2-build" > /dev/null
cmake --install "$deps/pcre2-build" > /dev/null

# GoogleTest and GoogleMock, static.
cmake -S /usr/src/googletest -B "$deps/googletest-build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVELMAR_WINDOWS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF -Dgtest_disable_pthreads=OFF > /dev/null
cmake --build "$deps/googletest-build" > /dev/null
cmake --install "$deps/googletest-build" > /dev/null

# fmt's headers; the library itself is compiled into the program.
mkdir -p "$prefix/include"
rm -rf "$prefix/include/fmt"
cp -r /usr/include/fmt "$prefix/include/fmt"

touch "$stamp"
echo "windows-deps: libraries for Windows are in $prefix"
