#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite (window tests under Xvfb).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build"
"$here/scripts/setup.sh" "$build"
cd "$build"
# One X server for the whole run; window tests need it, the rest ignore it.
# Both in a network namespace of their own: the tests use fixed ports.
exec "$here/scripts/own_network.sh" xvfb-run -a -s "-screen 0 1920x1080x24" ctest --output-on-failure -j "$(nproc)" --timeout 600
