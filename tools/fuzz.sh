#!/usr/bin/env bash
# Builds one fuzz target with clang's libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer, in a build
# folder of its own (build-fuzz/), and runs it for SECONDS from a corpus that starts with seeds made in code.
#
#   tools/fuzz.sh TARGET SECONDS
#
# Targets: scan (the data set scanner), fileload (readMetaKey, loadElements, loadFileUntilTag), charset
# (text decoding and encoding in every character set), receive (an incoming file kept by the receiver), keys
# (the command line's tag and -k KEY=VALUE parsers), j2k (the JPEG 2000 decoder).
# Findings land in build-fuzz/findings/TARGET/; each becomes a file of tests/fuzz/regressions/TARGET/ (or,
# for j2k, tests/dcmj2k/fuzz/regressions/ with its row), replayed by the normal test run.
# Installs clang-14 and its libFuzzer runtime when they are missing. Not part of the test run.
set -euo pipefail

usage() {
  echo "usage: tools/fuzz.sh TARGET SECONDS  (TARGET: scan fileload charset receive keys j2k)" >&2
  exit 2
}
[ $# -eq 2 ] || usage
target="$1"
seconds="$2"
case "$target" in
  scan|fileload|charset|receive|keys) executable="fuzz_$target"; seeder="fuzz_seeds" ;;
  j2k) executable="j2k_fuzz_decoder"; seeder="j2k_fuzz_seeds" ;;
  *) usage ;;
esac
[[ "$seconds" =~ ^[0-9]+$ ]] || usage

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"

runtime=/usr/lib/llvm-14/lib/clang/14.0.6/lib/linux/libclang_rt.fuzzer-x86_64.a
if ! command -v clang++-14 >/dev/null || [ ! -f "$runtime" ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-14 libclang-rt-14-dev
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j 2 --target "$executable" "$seeder"

corpus="$build/corpus/$target"
findings="$build/findings/$target"
mkdir -p "$corpus" "$findings"
seeder_path="$(find "$build/tests" -type f -name "$seeder" -perm -u+x | head -n 1)"
executable_path="$(find "$build/tests" -type f -name "$executable" -perm -u+x | head -n 1)"
if [ "$target" = j2k ]; then
  "$seeder_path" "$corpus"
  dictionary=(-dict="$root/tests/dcmj2k/fuzz/j2k.dict")
else
  "$seeder_path" "$target" "$corpus"
  dictionary=()
fi

# Leaks of the toolkit's global tables at exit are not findings.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
"$executable_path" "$corpus" "${dictionary[@]}" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=1
