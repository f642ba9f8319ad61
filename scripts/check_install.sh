#!/usr/bin/env bash
# Installs a build of libtallix4 into temporary prefixes and checks the result:
# exactly the expected files, the SONAME links, only the C API exported, a
# tallix4.pc naming the prefix, and two programs built against the installed
# copy (one through the CMake package, one through pkg-config) that run.
#
#   scripts/check_install.sh [BUILD_DIR]     (default build/release)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "check_install: $*" >&2; exit 1; }

# Lists the files and links under a prefix, one "type path [target]" per line.
listing() { (cd "$1" && find . -mindepth 1 \( -type f -o -type l \) -printf '%y %P %l\n' | sed 's/ $//' | sort); }

# The installed files, with the library directory that the prefix uses.
expected_listing() {  # LIBDIR
  local libdir=$1
  (cd "$root/include" && find tallix \( -name '*.h' -o -name '*.hpp' \) -printf 'f include/%p\n')
  echo "l $libdir/libtallix4.so libtallix4.so.4"
  echo "l $libdir/libtallix4.so.4 $real"
  echo "f $libdir/$real"
  echo "f $libdir/cmake/tallix4/tallix4Config.cmake"
  echo "f $libdir/cmake/tallix4/tallix4ConfigVersion.cmake"
  echo "f $libdir/cmake/tallix4/tallix4Targets.cmake"
  for f in "$prefix/$libdir"/cmake/tallix4/tallix4Targets-*.cmake; do
    echo "f $libdir/cmake/tallix4/$(basename "$f")"
  done
  echo "f $libdir/pkgconfig/tallix4.pc"
}

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name tallix4.pc)
[ -n "$pc" ] || fail "no tallix4.pc installed"
libdir=$(dirname "$(dirname "$pc")")
libdir=${libdir#"$prefix"/}
real=$(basename "$(readlink -f "$prefix/$libdir/libtallix4.so")")
[[ $real =~ ^libtallix4\.so\.4\.[0-9]+\.[0-9]+$ ]] || fail "unexpected library file name: $real"

echo "== installed files"
if ! diff -u <(expected_listing "$libdir" | sort) <(listing "$prefix"); then
  fail "the installed files differ from the expected ones (- expected, + installed)"
fi
diff -r "$root/include/tallix" "$prefix/include/tallix" >/dev/null ||
  fail "the installed headers differ from include/tallix"
soname=$(readelf -d "$prefix/$libdir/$real" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libtallix4.so.4 ] || fail "SONAME is '$soname', not libtallix4.so.4"
if readelf -d "$prefix/$libdir/$real" | grep -qE 'RPATH|RUNPATH'; then
  fail "the installed library carries a run path"
fi
bash "$root/scripts/check_exports.sh" "$prefix/$libdir/$real" "$prefix/include/tallix/tallix.h"

echo "== Runtime component alone"
cmake --install "$build" --prefix "$tmp/runtime" --component Runtime >/dev/null
diff -u <(printf 'l %s\nf %s\n' "$libdir/libtallix4.so.4 $real" "$libdir/$real" | sort) \
  <(listing "$tmp/runtime") || fail "the Runtime component is not just the versioned library"

echo "== staged install (DESTDIR)"
DESTDIR=$tmp/stage cmake --install "$build" --prefix /opt/tallix4 >/dev/null
diff -u <(listing "$prefix") <(listing "$tmp/stage/opt/tallix4") || fail "a staged install gives other files"
grep -qx 'prefix=/opt/tallix4' "$tmp/stage/opt/tallix4/$libdir/pkgconfig/tallix4.pc" ||
  fail "the staged tallix4.pc does not name its prefix /opt/tallix4"

# A consumer must load the installed library, not the build tree's.
check_loads_installed() {  # PROGRAM
  local lib
  lib=$(ldd "$1" | awk '$1 == "libtallix4.so.4" {print $3}')
  [ "$(readlink -f "$lib")" = "$(readlink -f "$prefix/$libdir/$real")" ] ||
    fail "$(basename "$1") loads libtallix4 from '$lib', not from the installed prefix"
}

echo "== CMake consumer"
cmake -S "$root/tests/install/cmake_consumer" -B "$tmp/cmake_consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/cmake_consumer" >/dev/null
for program in cmake_consumer hpp_consumer; do
  check_loads_installed "$tmp/cmake_consumer/$program"
  "$tmp/cmake_consumer/$program"
done
if cmake -S "$root/tests/install/cmake_consumer" -B "$tmp/cmake_consumer5" -DCMAKE_PREFIX_PATH="$prefix" \
     -DTALLIX_REQUIRED_VERSION=5 >/dev/null 2>&1; then
  fail "find_package(tallix4 5) accepted version 4"
fi

echo "== pkg-config consumer"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion tallix4)" = "${real#libtallix4.so.}" ] ||
  fail "tallix4.pc gives version $(pkg-config --modversion tallix4), the library is $real"
mkdir -p "$tmp/pkgconfig_consumer"
make -s -f "$root/tests/install/pkgconfig_consumer/Makefile" OUT="$tmp/pkgconfig_consumer" >/dev/null
check_loads_installed "$tmp/pkgconfig_consumer/pkgconfig_consumer"
"$tmp/pkgconfig_consumer/pkgconfig_consumer"
echo "install checks passed"
