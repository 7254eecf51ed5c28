#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need.
# Does nothing when every package is there; runs `apt-get update` only when
# something has to be installed.
#
# `setup.sh windows` adds what the Windows cross-build needs: Debian's
# mingw-w64 compiler, wine64 to run the tests, and deb-src entries (a file of
# their own under /etc/apt/sources.list.d/) so that PCRE2 can be built from
# Debian's source package. They name the places the machine's own deb
# entries name, so that sources come from wherever its packages do: a mirror
# or proxy it is set up for, with the same keyring.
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

# The deb-src entries, in deb822 form, of the deb entries apt reads: those of
# /etc/apt/sources.list and /etc/apt/sources.list.d/*.list (one line each)
# and of /etc/apt/sources.list.d/*.sources (deb822 stanzas), with their
# URIs, suites, components, keyring and trust. A stanza that is switched off
# (Enabled: no) or names deb-src already is left out, and so is an entry
# given twice.
deb_src_entries() {
  local -A written=()
  local file line option value
  local field='' types='' enabled='' uri='' suite='' components='' signed_by='' trusted=''
  local -a words
  local one_line='^[[:space:]]*deb[[:space:]]+(\[([^]]*)\][[:space:]]*)?(.*)$'
  local field_line='^([^:[:space:]]+):[[:space:]]*(.*)$'

  # The stanza of the entry read last, unless it was written already.
  put() {
    local entry="Types: deb-src"$'\n'"URIs: $uri"$'\n'"Suites: $suite"
    if [[ -n $components ]]; then entry+=$'\n'"Components: $components"; fi
    # A key written into the field starts on the line after its name.
    if [[ -n $signed_by ]]; then
      entry+=$'\n'"Signed-By:"
      if [[ $signed_by != $'\n'* ]]; then entry+=' '; fi
      entry+=$signed_by
    fi
    if [[ -n $trusted ]]; then entry+=$'\n'"Trusted: $trusted"; fi
    if [[ -n ${written[$entry]:-} ]]; then return 0; fi
    if ((${#written[@]} > 0)); then printf '\n'; fi
    written[$entry]=1
    printf '%s\n' "$entry"
  }
  # At a blank line or the end of a .sources file: the stanza read so far.
  end_stanza() {
    local type deb=false deb_src=false
    read -r -a words <<<"$types"
    for type in "${words[@]}"; do
      if [[ $type == deb ]]; then deb=true; fi
      if [[ $type == deb-src ]]; then deb_src=true; fi
    done
    if $deb && ! $deb_src && [[ ${enabled,,} != no && -n $uri && -n $suite ]]; then put; fi
    types='' enabled='' uri='' suite='' components='' signed_by='' trusted='' field=''
  }

  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $file ]] || continue
    while IFS= read -r line || [[ -n $line ]]; do
      line=${line%%#*}
      if [[ ! $line =~ $one_line ]]; then continue; fi
      signed_by='' trusted=''
      read -r -a words <<<"${BASH_REMATCH[2]}"
      for option in "${words[@]}"; do
        case $option in
          signed-by=*) signed_by=${option#*=} ;;
          trusted=*) trusted=${option#*=} ;;
        esac
      done
      read -r uri suite components <<<"${BASH_REMATCH[3]}"
      if [[ -n $uri && -n $suite ]]; then put; fi
    done <"$file"
  done

  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] || continue
    end_stanza
    while IFS= read -r line || [[ -n $line ]]; do
      if [[ $line == '#'* ]]; then
        continue
      elif [[ $line != *[![:space:]]* ]]; then
        end_stanza
      elif [[ $line == [[:space:]]* ]]; then
        # A value runs on over the lines that start with a blank: a key
        # written into Signed-By is kept as it is.
        if [[ $field == signed-by ]]; then signed_by+=$'\n'"$line"; fi
      elif [[ $line =~ $field_line ]]; then
        field=${BASH_REMATCH[1],,}
        value=${BASH_REMATCH[2]}
        value=${value%"${value##*[![:space:]]}"}
        case $field in
          types) types=$value ;;
          enabled) enabled=$value ;;
          uris) uri=$value ;;
          suites) suite=$value ;;
          components) components=$value ;;
          signed-by) signed_by=$value ;;
          trusted) trusted=$value ;;
        esac
      fi
    done <"$file"
    end_stanza
  done
  return 0
}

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
  entries=$(deb_src_entries)
  if [[ -z $entries ]]; then
    echo "setup: no deb entry in apt's sources to add deb-src entries for" >&2
    exit 1
  fi
  echo "setup: adding Debian's source packages ($sources_file)"
  # Written beside and renamed over, so that no half-written file is taken
  # for the entries next time; readable by all, as apt-get source runs as
  # any user.
  partial=$(mktemp "$sources_file.XXXXXX")
  trap 'rm -f "$partial"' EXIT
  printf '%s\n' "$entries" >"$partial"
  chmod 644 "$partial"
  mv "$partial" "$sources_file"
  trap - EXIT
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
