#!/usr/bin/env bash
# Builds the tests with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-asan and runs the whole suite there (CI runs this after test.sh).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build-asan"
"$here/scripts/setup.sh" "$build" -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON -DORV_BENCHMARKS=OFF
cd "$build"

# Any finding ends the program that made it (and so fails its test), with a
# stack trace: a finding is a fault to fix, never one to note and go past.
# The started programs (backend, fakes, the launcher) inherit these.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
asan="halt_on_error=1:check_initialization_order=1"

# Each run in a network namespace of its own (the tests use fixed ports).
# Leaks are checked in everything that runs without a window.
ASAN_OPTIONS="$asan:detect_leaks=1" \
  "$here/scripts/own_network.sh" xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -j "$(nproc)" --timeout 600 -LE window
# Not in the window tests: GTK, GLib, fontconfig and WebKit keep process-wide
# caches that they never free, and a leak check reports hundreds of them.
ASAN_OPTIONS="$asan:detect_leaks=0" \
  "$here/scripts/own_network.sh" xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -j "$(nproc)" --timeout 600 -L window
