#!/usr/bin/env bash
# Sets everything up, builds, and runs one product's launcher with the
# reference backend: scripts/run.sh [tallyra|pennaro|chorvin] (Tallyra by
# default). With a display the window opens there and the launcher runs until
# it is closed. Without one (a server, CI) it runs under Xvfb for RUN_SECONDS
# (default 45), saves a screenshot, then asks the launcher to exit (SIGTERM
# gives the orderly shutdown) and shows where the log is.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build"
product="${1:-tallyra}"
case "$product" in
  tallyra) name=Tallyra ;;
  pennaro) name=Pennaro ;;
  chorvin) name=Chorvin ;;
  *) echo "run: unknown product '$product' (tallyra, pennaro or chorvin)" >&2; exit 2 ;;
esac
# Only what the run needs: the launcher, the backend and their assets.
"$here/scripts/setup.sh" "$build" "$product" backend

launcher="$build/bin/$product"
log="${HOME:-.}/Library/Application Support/$name/logs/ollama.log"
if [ -n "${DISPLAY:-}" ]; then
  echo "run: starting $launcher (log: $log)"
  exec "$launcher"
fi

seconds="${RUN_SECONDS:-45}"
shot="$build/$product-screenshot.png"
echo "run: no display; starting $name under Xvfb for ${seconds}s"
xvfb-run -a -s "-screen 0 1920x1080x24" bash -c '
  "$1" & pid=$!
  sleep "$2"
  import -window root "$3" || true
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid"; echo "run: $4 exited with status $?"
' _ "$launcher" "$seconds" "$shot" "$product"
echo "run: screenshot: $shot"
echo "run: log: $log"
tail -n 40 "$log" 2>/dev/null || true
