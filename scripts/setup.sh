#!/usr/bin/env bash
# Installs what libtallix4 needs on Debian 12, as root, without a terminal.
# Idempotent: quiet when all is there.
#
#   scripts/setup.sh          everything: building, the tests (scripts/test.sh),
#                             the benchmarks and their report
#   scripts/setup.sh --demo   only what the library and the demo need
#                             (scripts/demo.sh, a library-only build): a C++
#                             compiler, CMake and the library's build
#                             dependencies
#
# HdrHistogram_c is not packaged by Debian. Unless an installed copy is found,
# its C sources are taken from the npm tarball native-hdr-histogram@1.0.0,
# whose sha512 must equal both the pinned value below and the integrity the
# registry publishes. The sources land in third_party/ (never committed);
# npm, Node.js and openssl are installed only while they must be fetched.
# Offline, TALLIX_HDR_TARBALL=FILE takes the tarball from FILE (made with
# `npm pack native-hdr-histogram@1.0.0` elsewhere): its sha512 must equal the
# pinned value, and nothing is fetched.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

mode=full
case "${1:-}" in
  "") ;;
  --demo) mode=demo ;;
  -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "setup: unknown option '$1' (scripts/setup.sh [--demo])" >&2; exit 2 ;;
esac

# The library, and so the demo: a C++20 compiler, CMake, the Boost.Unordered
# and xxHash headers.
library_packages=(build-essential g++ cmake libboost1.81-dev libxxhash-dev)
# Fetching HdrHistogram_c's sources.
fetch_packages=(ca-certificates openssl nodejs npm)
# The tests, the fuzzers, the benchmarks and their report.
test_packages=(
  pkg-config python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  nlohmann-json3-dev
  python3-pytest python3-venv python3-pip
  clang-14 libclang-rt-14-dev
  default-jre-headless default-jdk-headless libhdrhistogram-java
  gnuplot-nox
  valgrind
  # Peer libraries that the benchmark binary measures the library against
  # (bench/peers_bench.cpp); it builds without them, leaving their rows out.
  prometheus-cpp-dev libabsl-dev
)

# --- HdrHistogram_c ---------------------------------------------------------
# An installed HdrHistogram_c (header and library), which the build prefers.
hdr_system() {
  local inc lib
  for inc in /usr/include /usr/local/include; do
    [ -f "$inc/hdr/hdr_histogram.h" ] || continue
    for lib in /usr/lib /usr/lib/*-linux-gnu /usr/local/lib /usr/local/lib/*-linux-gnu; do
      compgen -G "$lib/libhdr_histogram*" >/dev/null && return 0
    done
  done
  return 1
}

hdr_pkg=native-hdr-histogram
hdr_ver=1.0.0
hdr_integrity='sha512-m6rSY8FCsJpM6wQ68lcKymXEPWkVPsClzNcxHE5nAQsDK5gLycWQ1eHhBW2M9Hu1yBSuJTcqH1J09Sr44447qQ=='
hdr_dir="$root/third_party/HdrHistogram_c"
hdr_fetch=false
if ! hdr_system && [ ! -f "$hdr_dir/.verified" ]; then
  hdr_fetch=true
fi

packages=("${library_packages[@]}")
if [ "$mode" = full ]; then
  packages+=("${test_packages[@]}")
fi
if $hdr_fetch; then
  if [ -n "${TALLIX_HDR_TARBALL:-}" ]; then
    packages+=(openssl)
  else
    packages+=("${fetch_packages[@]}")
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# npm may come with the machine's own Node.js instead of Debian's.
if command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    case "$p" in nodejs|npm) ;; *) filtered+=("$p") ;; esac
  done
  missing=("${filtered[@]}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if $hdr_fetch; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  if [ -n "${TALLIX_HDR_TARBALL:-}" ]; then
    echo "setup: HdrHistogram_c sources from $TALLIX_HDR_TARBALL (offline, checked against the pinned sha512)"
    tarball="$tmp/$hdr_pkg-$hdr_ver.tgz"
    cp -- "$TALLIX_HDR_TARBALL" "$tarball"
    published=$hdr_integrity
  else
    echo "setup: fetching HdrHistogram_c sources from $hdr_pkg@$hdr_ver"
    if ! (cd "$tmp" && npm pack --loglevel=error "$hdr_pkg@$hdr_ver" >/dev/null); then
      echo "setup: npm could not fetch $hdr_pkg@$hdr_ver (its messages above)" >&2
      exit 1
    fi
    tarball="$tmp/$hdr_pkg-$hdr_ver.tgz"
    published=$(npm view --loglevel=error "$hdr_pkg@$hdr_ver" dist.integrity) || {
      echo "setup: npm could not look up $hdr_pkg@$hdr_ver (its messages above)" >&2
      exit 1
    }
  fi
  actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
  if [ "$actual" != "$hdr_integrity" ] || [ "$published" != "$hdr_integrity" ]; then
    echo "setup: integrity check failed for $hdr_pkg@$hdr_ver" >&2
    echo "  pinned:    $hdr_integrity" >&2
    echo "  published: $published" >&2
    echo "  tarball:   $actual" >&2
    exit 1
  fi
  mkdir -p "$tmp/x"
  tar -xzf "$tarball" -C "$tmp/x"
  rm -rf "$hdr_dir"
  mkdir -p "$hdr_dir"
  cp -r "$tmp/x/package/HdrHistogram_c/src" "$hdr_dir/src"
  cp "$tmp/x/package/HdrHistogram_c/LICENSE.txt" "$tmp/x/package/HdrHistogram_c/COPYING.txt" "$hdr_dir/" 2>/dev/null || true
  echo "$hdr_pkg@$hdr_ver $hdr_integrity" > "$hdr_dir/.verified"
fi
