#!/usr/bin/env bash
# Sets everything up, builds, and runs the foundation smoke tests until the
# launcher program lands.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh" "$here/build"
cd "$here/build" && ctest --output-on-failure -R 'Status|AppConfig|Profile'
