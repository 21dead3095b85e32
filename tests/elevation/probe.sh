#!/bin/sh
# The program the elevation tests start as root (ElevationTest.cpp): OUT RELEASE ARGS...
# It records what it was given and its own bytes; the test root's helper lists it.
out=$1 release=$2
shift 2
id -u >"$out.uid"
printf '%s' "$0" >"$out.self"
cat "$0" >"$out.bytes"
stat -c '%u %a' "${0%/*}" >"$out.dir"
printf '%s\0' "$@" >"$out.args"
cat /proc/$$/environ >"$out.env"
umask >"$out.umask"
echo started >"$out.started"
if [ "$release" = stop-parent ]; then
  kill -TERM $PPID
elif [ "$release" != - ]; then
  i=0
  while [ ! -e "$release" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
fi
cat "$0" >"$out.bytes-end"
echo done >"$out.done"
