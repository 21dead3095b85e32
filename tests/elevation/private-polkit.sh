#!/bin/sh
# Runs COMMAND where the real pkexec works: in a private mount namespace (nothing of the
# machine changes) with a D-Bus system bus and a polkit daemon of its own, which know
# the machine's polkit actions and the given action files, and an empty /var/tmp.
#   private-polkit.sh ACTION-FILE... -- COMMAND [ARGS...]
# Needs root and the right to make a mount namespace; exits 77 (skipped) without them,
# or without polkitd, dbus-daemon or pkaction. Ends with COMMAND's status.
set -eu
if [ "${TOLVANE_PRIVATE_POLKIT:-}" != inside ]; then
  [ "$(id -u)" = 0 ] || { echo "private-polkit: needs root" >&2; exit 77; }
  for tool in dbus-daemon pkaction pkexec unshare; do
    command -v $tool >/dev/null 2>&1 || { echo "private-polkit: no $tool" >&2; exit 77; }
  done
  [ -x /usr/lib/polkit-1/polkitd ] || { echo "private-polkit: no polkitd" >&2; exit 77; }
  unshare -m --propagation private true 2>/dev/null || { echo "private-polkit: no mount namespace" >&2; exit 77; }
  TOLVANE_PRIVATE_POLKIT=inside exec unshare -m --propagation private "$0" "$@"
fi

actions=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  actions="$actions $1"
  shift
done
[ $# -gt 1 ] || { echo "usage: private-polkit.sh ACTION-FILE... -- COMMAND [ARGS...]" >&2; exit 2; }
shift

mkdir -p /run/dbus
mount -t tmpfs -o mode=0755 tmpfs /run/dbus
mount -t tmpfs -o mode=1777 tmpfs /var/tmp
# The machine's actions, then ours, where polkitd reads them.
saved=$(mktemp -d)
cp -a /usr/share/polkit-1/actions/. "$saved/"
for file in $actions; do cp "$file" "$saved/"; done
mount -t tmpfs -o mode=0755 tmpfs /usr/share/polkit-1/actions
cp -a "$saved/." /usr/share/polkit-1/actions/
chmod 755 /usr/share/polkit-1/actions
rm -rf "$saved"

bus=$(dbus-daemon --system --fork --nopidfile --print-pid)
/usr/lib/polkit-1/polkitd --no-debug 2>/dev/null &
polkitd=$!
trap 'kill $polkitd $bus 2>/dev/null || true' EXIT
# Ready when it lists every action of the given files (at most 10 s).
want=$(for file in $actions; do sed -n 's/.*<action id="\([^"]*\)".*/\1/p' "$file"; done | sort)
i=0
until [ "$(pkaction 2>/dev/null | grep -Fx "$want" | sort)" = "$want" ]; do
  i=$((i + 1))
  [ $i -le 100 ] || { echo "private-polkit: polkitd did not come up with the actions" >&2; exit 1; }
  sleep 0.1
done
status=0
"$@" || status=$?
exit $status
