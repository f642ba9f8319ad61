#!/usr/bin/env bash
# Installs a build of libtallix4 into temporary prefixes and checks the result:
# exactly the expected files (with LICENSE and NOTICE), the SONAME links, only
# the C API exported, a tallix4.pc naming the prefix, one version everywhere
# (the installed header's in the file name, SONAME, tallix4.pc, the CMake
# package, the library's answer at run time and the Python binding over the
# installed library), programs built against the installed copy (through
# the CMake package and through pkg-config) that run, and the installed
# tallix-inspect, which runs with the installed library.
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
  echo "l $libdir/libtallix4.so libtallix4.so.$major"
  echo "f $libdir/cmake/tallix4/tallix4Config.cmake"
  echo "f $libdir/cmake/tallix4/tallix4ConfigVersion.cmake"
  echo "f $libdir/cmake/tallix4/tallix4Targets.cmake"
  for f in "$prefix/$libdir"/cmake/tallix4/tallix4Targets-*.cmake; do
    echo "f $libdir/cmake/tallix4/$(basename "$f")"
  done
  echo "f $libdir/pkgconfig/tallix4.pc"
  [ -x "$build/tools/tallix-inspect" ] && echo "f bin/tallix-inspect"
  runtime_listing "$libdir"
}

# The Runtime component: the versioned library and the license files.
runtime_listing() {  # LIBDIR
  echo "l $1/libtallix4.so.$major $real"
  echo "f $1/$real"
  echo "f share/doc/libtallix4/LICENSE"
  echo "f share/doc/libtallix4/NOTICE"
}

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name tallix4.pc)
[ -n "$pc" ] || fail "no tallix4.pc installed"
libdir=$(dirname "$(dirname "$pc")")
libdir=${libdir#"$prefix"/}
real=$(basename "$(readlink -f "$prefix/$libdir/libtallix4.so")")

# The version, as the installed header writes it.
header_version() {  # PART
  sed -n "s/^#define TALLIX_VERSION_$1 \(.*\)$/\1/p" "$prefix/include/tallix/tallix.h"
}
major=$(header_version MAJOR)
version=$major.$(header_version MINOR).$(header_version PATCH)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "no version in the installed tallix.h: '$version'"
[ "$(header_version STRING)" = "\"$version\"" ] ||
  fail "TALLIX_VERSION_STRING is $(header_version STRING), the numbers say $version"
echo "== version $version"
[ "$real" = "libtallix4.so.$version" ] || fail "the library file is $real, not libtallix4.so.$version"

echo "== installed files"
if ! diff -u <(expected_listing "$libdir" | sort) <(listing "$prefix"); then
  fail "the installed files differ from the expected ones (- expected, + installed)"
fi
diff -r "$root/include/tallix" "$prefix/include/tallix" >/dev/null ||
  fail "the installed headers differ from include/tallix"
for f in LICENSE NOTICE; do
  cmp -s "$root/$f" "$prefix/share/doc/libtallix4/$f" || fail "the installed $f differs from the project's"
done
soname=$(readelf -d "$prefix/$libdir/$real" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libtallix4.so.$major" ] || fail "SONAME is '$soname', not libtallix4.so.$major"
if readelf -d "$prefix/$libdir/$real" | grep -qE 'RPATH|RUNPATH'; then
  fail "the installed library carries a run path"
fi
bash "$root/scripts/check_exports.sh" "$prefix/$libdir/$real" "$prefix/include/tallix/tallix.h"

echo "== Runtime component alone"
cmake --install "$build" --prefix "$tmp/runtime" --component Runtime >/dev/null
diff -u <(runtime_listing "$libdir" | sort) <(listing "$tmp/runtime") ||
  fail "the Runtime component is not just the versioned library and its license files"

if [ -x "$build/tools/tallix-inspect" ]; then
  echo "== Tools component alone"
  cmake --install "$build" --prefix "$tmp/tools" --component Tools >/dev/null
  diff -u <(printf '%s\n' "f bin/tallix-inspect" "f share/doc/libtallix4/LICENSE" "f share/doc/libtallix4/NOTICE") \
    <(listing "$tmp/tools") || fail "the Tools component is not tallix-inspect and the license files"
fi

echo "== staged install (DESTDIR)"
DESTDIR=$tmp/stage cmake --install "$build" --prefix /opt/tallix4 >/dev/null
diff -u <(listing "$prefix") <(listing "$tmp/stage/opt/tallix4") || fail "a staged install gives other files"
grep -qx 'prefix=/opt/tallix4' "$tmp/stage/opt/tallix4/$libdir/pkgconfig/tallix4.pc" ||
  fail "the staged tallix4.pc does not name its prefix /opt/tallix4"

# A consumer must load the installed library, not the build tree's.
check_loads_installed() {  # PROGRAM
  local lib
  lib=$(ldd "$1" | awk -v so="libtallix4.so.$major" '$1 == so {print $3}')
  [ "$(readlink -f "$lib")" = "$(readlink -f "$prefix/$libdir/$real")" ] ||
    fail "$(basename "$1") loads libtallix4 from '$lib', not from the installed prefix"
}

# A consumer's last line names the version of the library it ran with.
run_consumer() {  # PROGRAM
  local out
  check_loads_installed "$1"
  out=$("$1") || fail "$(basename "$1") failed"
  echo "$out"
  [[ $out == *"(libtallix4 $version)" ]] || fail "$(basename "$1") did not run with libtallix4 $version"
}

echo "== CMake consumer"
cmake -S "$root/tests/install/cmake_consumer" -B "$tmp/cmake_consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DTALLIX_REQUIRED_VERSION="$version" >/dev/null
cmake --build "$tmp/cmake_consumer" >/dev/null
for program in cmake_consumer hpp_consumer; do
  run_consumer "$tmp/cmake_consumer/$program"
done
if cmake -S "$root/tests/install/cmake_consumer" -B "$tmp/cmake_consumer_next" -DCMAKE_PREFIX_PATH="$prefix" \
     -DTALLIX_REQUIRED_VERSION=$((major + 1)) >/dev/null 2>&1; then
  fail "find_package(tallix4 $((major + 1))) accepted version $version"
fi

echo "== pkg-config consumer"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion tallix4)" = "$version" ] ||
  fail "tallix4.pc gives version $(pkg-config --modversion tallix4), the header $version"
mkdir -p "$tmp/pkgconfig_consumer"
make -s -f "$root/tests/install/pkgconfig_consumer/Makefile" OUT="$tmp/pkgconfig_consumer" >/dev/null
run_consumer "$tmp/pkgconfig_consumer/pkgconfig_consumer"

if [ -x "$build/tools/tallix-inspect" ]; then
  echo "== tallix-inspect"
  inspect=$prefix/bin/tallix-inspect
  check_loads_installed "$inspect"
  [ "$("$inspect" --version)" = "tallix-inspect (libtallix4 $version)" ] ||
    fail "tallix-inspect --version says '$("$inspect" --version)'"
  line='{"name":"-","tags":{"host":"a"},"fields":{"n":2,"u":"AQQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="},"timestamp_ms":5}'
  out=$(printf '%s\n%s\n' "$line" "${line/\"a\"/\"b\"}" | "$inspect" --merge --drop-tag host) ||
    fail "tallix-inspect --merge failed"
  [ "$out" = '{"name":"-","tags":{},"fields":{"n":4,"u":"AQQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="},"timestamp_ms":5}' ] ||
    fail "tallix-inspect --merge wrote '$out'"
  echo "tallix-inspect runs with the installed library"
fi

echo "== Python binding over the installed library"
python=$(PYTHONPATH="$root/bindings/python" TALLIX_LIBRARY="$prefix/$libdir/libtallix4.so.$major" \
  PYTHONDONTWRITEBYTECODE=1 python3 -c 'import tallix; print(tallix.__version__, tallix.library_version())') ||
  fail "the Python binding does not load the installed library"
[ "$python" = "$version $version" ] ||
  fail "Python: tallix.__version__ and tallix.library_version() are '$python', not $version"
echo "install checks passed"
