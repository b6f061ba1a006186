#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only the loopback up,
# so that the machine's other programs (an engine on 11434, a web UI on 7860)
# can neither hold the ports the tests use nor answer the tests' requests.
# Where the system allows no such namespace it says so on stderr, in one line,
# and runs the command as it is.
# Usage: scripts/own_network.sh command [argument...]
set -euo pipefail
if [ "$(id -u)" -eq 0 ]; then
  ns=(unshare --net)
else
  # A user namespace of its own lets a normal user make the network one.
  ns=(unshare --map-root-user --net)
fi
# The loopback starts down in a new namespace.
up='PATH="$PATH:/usr/sbin:/sbin"; ip link set lo up'
if why="$("${ns[@]}" sh -c "$up" 2>&1)"; then
  exec "${ns[@]}" sh -c "$up && exec \"\$@\"" sh "$@"
fi
why="$(printf '%s' "$why" | head -n 1)"
echo "$(basename "$0"): no network namespace of its own here (${why:-unshare failed}); the tests run beside the machine's other programs and their ports" >&2
exec "$@"
