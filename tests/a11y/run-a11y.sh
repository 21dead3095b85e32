#!/bin/sh
# Gives window_a11y.py what a desktop session has: a home, a runtime folder and a
# D-Bus session bus, on which the accessibility bus (at-spi2-core) starts on demand.
# Run on an X display, inside tolvane-sim; the arguments go to window_a11y.py. Debian's
# own Python: python3-pyatspi installs there.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
session=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-a11y-session.XXXXXX")
trap 'rm -rf "$session"' EXIT
mkdir -m 700 "$session/run"
export HOME="$session" XDG_RUNTIME_DIR="$session/run"
unset DBUS_SESSION_BUS_ADDRESS
dbus-run-session -- /usr/bin/python3 "$here/window_a11y.py" "$@"
