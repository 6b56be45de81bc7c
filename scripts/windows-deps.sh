#!/usr/bin/env bash
# Builds the libraries the connector links for 64-bit Windows, statically,
# with the MinGW-w64 cross compiler, from Debian's own source packages.
# Debian ships none of them built for Windows but zlib. Everything lands in
# a cache outside the clone (CONNECTOR_WINDOWS_DEPS, by default
# ~/.cache/connector-windows): sources in src/, the built libraries and
# headers in prefix/. A library already built there is not built again, so a
# second run costs a few seconds.
#
# Prints the prefix as its last line.
set -euo pipefail

cache=${CONNECTOR_WINDOWS_DEPS:-$HOME/.cache/connector-windows}
prefix=$cache/prefix
host=x86_64-w64-mingw32
jobs=$(nproc)
here=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$here/cmake/mingw-w64.cmake

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

packages=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev cmake ninja-build dpkg-dev make perl
          libboost1.81-tools-dev unicode-data python3-six wine64)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

mkdir -p "$cache/src" "$prefix"

# Source packages come through a temporary source list made from this
# machine's own, with "deb-src" for "deb", so the system's sources stay
# untouched.
apt_dir=""
fetch_source() {
  local package=$1
  if [ -z "$apt_dir" ]; then
    apt_dir=$(mktemp -d)
    mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    for list in /etc/apt/sources.list.d/*.sources /etc/apt/sources.list; do
      [ -s "$list" ] || continue
      case "$list" in
        *.sources) sed 's/^Types: deb$/Types: deb-src/' "$list" >"$apt_dir/sources/$(basename "$list")" ;;
        *) sed -n 's/^deb /deb-src /p' "$list" >"$apt_dir/sources/src.list" ;;
      esac
    done
    apt_tmp=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$apt_dir/sources"
             -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
             -o APT::Sandbox::User=root)
    apt-get "${apt_tmp[@]}" update -qq
  fi
  # Only the upstream tarball is used. A security update's Debian files may
  # be missing on a mirror that has its tarball; failing that, the release's.
  (cd "$cache/src" && apt-get "${apt_tmp[@]}" source -qq --download-only "$package") || true
  has_tarball "$package" ||
    (cd "$cache/src" && apt-get "${apt_tmp[@]}" source -qq --download-only "$package/bookworm") || true
}
has_tarball() { ls "$cache/src/$1"_*.orig.tar.* >/dev/null 2>&1; }
trap '[ -z "$apt_dir" ] || rm -rf "$apt_dir"' EXIT

# Unpacks a source package's upstream tarball into src/<package> (Debian's
# own patches are for Debian's builds and are left out).
unpack() {
  local package=$1 dir=$cache/src/$1
  if [ ! -d "$dir" ]; then
    has_tarball "$package" || fetch_source "$package"
    local tarball
    tarball=$(ls "$cache/src/${package}"_*.orig.tar.* | head -n1)
    mkdir -p "$dir.tmp"
    tar -xf "$tarball" -C "$dir.tmp" --strip-components=1
    mv "$dir.tmp" "$dir"
  fi
  echo "$dir"
}

built() { [ -f "$prefix/.built-$1" ]; }
mark_built() { touch "$prefix/.built-$1"; }

cmake_build() {
  local name=$1 dir=$2
  shift 2
  cmake -S "$dir" -B "$cache/build/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_PREFIX_PATH="$prefix" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" &&
  cmake --build "$cache/build/$name" -j "$jobs" &&
  cmake --install "$cache/build/$name"
}

build_openssl() {
  local dir
  dir=$(unpack openssl)
  (cd "$dir" && ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" \
      --libdir=lib no-shared no-tests &&
    make -j "$jobs" build_libs && make install_dev)
}

# Debian's tarball leaves out the generated parser of Boost's own build tool,
# so Debian's build of that tool (libboost1.81-tools-dev) builds it.
build_boost() {
  local dir
  dir=$(unpack boost1.81)
  (cd "$dir" &&
    echo "using gcc : mingw : $host-g++-posix ;" >user-config.jam &&
    b2 -j "$jobs" --user-config=user-config.jam toolset=gcc-mingw target-os=windows \
      threadapi=win32 link=static runtime-link=static variant=release address-model=64 \
      --with-url --prefix="$prefix" install)
}

build_curl() {
  cmake_build curl "$(unpack curl)" -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" \
    -DCURL_DISABLE_LDAP=ON -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DBUILD_CURL_EXE=OFF -DENABLE_MANUAL=OFF
}

# libarchive always builds a DLL too: only its static library stays, under the
# name its pkg-config file gives.
build_libarchive() {
  cmake_build libarchive "$(unpack libarchive)" -DENABLE_OPENSSL=OFF -DENABLE_LZMA=OFF \
    -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF -DENABLE_LZ4=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
    -DENABLE_LIBB2=OFF -DENABLE_CNG=OFF -DENABLE_ICONV=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF \
    -DENABLE_CAT=OFF -DENABLE_TEST=OFF -DENABLE_WERROR=OFF &&
  mv "$prefix/lib/libarchive_static.a" "$prefix/lib/libarchive.a" &&
  rm -f "$prefix/lib/libarchive.dll.a" "$prefix/bin/libarchive.dll"
}

build_yaml_cpp() { cmake_build yaml-cpp "$(unpack yaml-cpp)" -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF; }
build_fmt() { cmake_build fmtlib "$(unpack fmtlib)" -DFMT_TEST=OFF -DFMT_DOC=OFF; }
build_simdjson() { cmake_build simdjson "$(unpack simdjson)" -DSIMDJSON_DEVELOPER_MODE=OFF; }
# Debian's tarball leaves out RE2's generated tables; they are made again, as
# Debian does, from the system's Unicode data.
build_re2() {
  local dir
  dir=$(unpack re2)
  (cd "$dir" &&
    sed -i 's|^_UNICODE_DIR = .*|_UNICODE_DIR = "/usr/share/unicode"|' re2/unicode.py &&
    perl re2/make_perl_groups.pl >re2/perl_groups.cc &&
    python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc &&
    python3 re2/make_unicode_groups.py >re2/unicode_groups.cc)
  cmake_build re2 "$dir" -DRE2_BUILD_TESTING=OFF &&
  printf '%s\n' "prefix=$prefix" 'Name: re2' 'Description: regular expressions' 'Version: 0.0.0' \
    'Cflags: -I${prefix}/include' 'Libs: -L${prefix}/lib -lre2' >"$prefix/lib/pkgconfig/re2.pc"
}
build_nlohmann() { cmake_build nlohmann-json3 "$(unpack nlohmann-json3)" -DJSON_BuildTests=OFF; }
build_googletest() { cmake_build googletest "$(unpack googletest)" -Dgtest_disable_pthreads=OFF; }

# Each library's build output goes to logs/<library>.log, shown when it fails.
mkdir -p "$cache/logs"
for lib in openssl boost curl libarchive yaml_cpp fmt simdjson re2 nlohmann googletest; do
  built "$lib" && continue
  echo "building for Windows: $lib"
  if ! "build_$lib" >"$cache/logs/$lib.log" 2>&1; then
    tail -n 40 "$cache/logs/$lib.log"
    echo "building $lib for Windows failed; its whole log: $cache/logs/$lib.log" >&2
    exit 1
  fi
  mark_built "$lib"
done
echo "$prefix"
