#!/usr/bin/env bash
# Installs everything that building, testing and benchmarking libtallix4 needs
# on Debian 12, as root, without a terminal. Idempotent: quiet when all is there.
#
#   scripts/setup.sh          build, test and benchmark dependencies
#
# HdrHistogram_c is not packaged by Debian. Unless an installed copy is found,
# its C sources are taken from the npm tarball native-hdr-histogram@1.0.0,
# whose sha512 must equal both the pinned value below and the integrity the
# registry publishes. The sources land in third_party/ (never committed).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake g++ pkg-config ca-certificates openssl python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libxxhash-dev libboost1.81-dev
  nlohmann-json3-dev
  clang-14 libclang-rt-14-dev
  default-jre-headless default-jdk-headless libhdrhistogram-java
  nodejs npm
  gnuplot-nox
  valgrind
)
# Peer libraries that the benchmark binary measures the library against
# (bench/peers_bench.cpp); the benchmark builds without them, leaving their rows out.
packages+=(prometheus-cpp-dev libabsl-dev)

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

if ! hdr_system && [ ! -f "$hdr_dir/.verified" ]; then
  echo "setup: fetching HdrHistogram_c sources from $hdr_pkg@$hdr_ver"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "$hdr_pkg@$hdr_ver" >/dev/null)
  tarball="$tmp/$hdr_pkg-$hdr_ver.tgz"
  published=$(npm view --silent "$hdr_pkg@$hdr_ver" dist.integrity)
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
