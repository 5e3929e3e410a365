#!/usr/bin/env bash
# One script for developers and CI. Modes:
#   deps        install the Debian packages the build and the tests need (as root)
#   demo        build the program and encode a generated sample, streaming it to 127.0.0.1
#   test        build (release with debug info) and run every test
#   asan-ubsan  build with AddressSanitizer + UndefinedBehaviorSanitizer and run every test
#   fuzz-smoke  build the libFuzzer targets with clang and run each for a short time
#   all         test, asan-ubsan and fuzz-smoke
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-test}
jobs=$(nproc)

packages="cmake ninja-build g++ clang-14 libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev pkg-config
  libmpg123-dev libmad0-dev madplay mp3gain mp3val mediainfo tshark python3 python3-mutagen python3-numpy
  iproute2 util-linux"

deps() {
  local missing=()
  for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run: sudo $0 deps)" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Never let a package drag an MP3 encoder library onto the machine.
  if [ -x ../shared/tools/apt-safe ]; then ../shared/tools/apt-safe "${missing[@]}"; fi
  echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections || true
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_tests() {  # run_tests DIR
  (cd "$1" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

case "$mode" in
  deps) deps ;;
  demo)
    deps
    build build
    mkdir -p out
    python3 tools/make_sample.py out/sample.wav
    ./build/zekocast 127.0.0.1:5004 out/sample.wav out/sample.mp3
    ls -l out/sample.mp3 ;;
  test)
    deps
    build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    run_tests build ;;
  asan-ubsan)
    deps
    build build-asan -DCMAKE_BUILD_TYPE=Debug -DZEKO_SANITIZE=ON
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_tests build-asan ;;
  fuzz-smoke)
    deps
    build build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEKO_FUZZ=ON -DZEKO_TESTS=OFF \
      -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
    for f in build-fuzz/fuzz/*_fuzz; do
      [ -x "$f" ] || continue
      name=$(basename "$f")
      corpus=$(mktemp -d)
      seeds=fuzz/seeds/$name
      [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
      echo "fuzzing $name for ${ZEKO_FUZZ_SECONDS:-30} s"
      "$f" -max_total_time="${ZEKO_FUZZ_SECONDS:-30}" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" 2>&1 | tail -n 3
      rm -rf "$corpus"
    done ;;
  all)
    "$0" test
    "$0" asan-ubsan
    "$0" fuzz-smoke ;;
  *) echo "usage: $0 deps|demo|test|asan-ubsan|fuzz-smoke|all" >&2; exit 2 ;;
esac
