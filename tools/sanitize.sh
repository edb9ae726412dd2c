#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into ./build-sanitize and runs the
# whole test suite there, with LeakSanitizer checking every test process at exit. The first error of any of
# them ends the process that made it, so that its test fails.
#
# Usage: tools/sanitize.sh [ctest arguments...]     e.g. tools/sanitize.sh -R echo
# SANITIZE_JOBS sets the build's and ctest's parallelism (default 2). The packages are those of tools/setup.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-sanitize"
jobs="${SANITIZE_JOBS:-2}"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# -O1 keeps the build and the runs quick while the reports still name every frame.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
  -DORVANE_SANITIZE=ON -DORVANE_BUILD_BENCH=OFF "${launcher[@]}"
cmake --build "$build" -j "$jobs"

# Whole stacks on every allocation: the suppressions name Qt functions below the frames without pointers.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:fast_unwind_on_malloc=0:detect_stack_use_after_return=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/tools/lsan.supp:print_suppressions=0"
export QT_QPA_PLATFORM=offscreen
cd "$build"
ctest --output-on-failure --timeout 600 -j "$jobs" "$@"
