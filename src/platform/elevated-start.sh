#!/bin/sh
# The root side of the Tolvane updater's elevated start, run by pkexec as root. The
# package installs this file as /usr/libexec/tolvane-updater/elevated-start, where its
# polkit actions name it; without the package the updater hands the same text to
# /bin/sh -c.
#
#   elevated-start TASK APPDATA WAYLAND_DISPLAY XDG_RUNTIME_DIR NAME SIZE SHA256 [ARGS...]
#
# TASK is install-device-rule (the driver tool) or continue-update (the updater's own
# restart); it only chooses the polkit action, and so the prompt's message. APPDATA,
# WAYLAND_DISPLAY and XDG_RUNTIME_DIR are put back as the caller had them (pkexec drops
# them; empty: left unset). NAME is the program's file name, SIZE its length in bytes
# and SHA256 the lower-case hex digest of its bytes.
#
# The installed helper runs only the programs of its package: their SHA-256 and size
# are listed, one "SHA256 SIZE NAME" a line, in a file of root's that the package
# installs beside it (made when the package is built), and any other SHA256 and SIZE
# are refused before a byte is asked for. The text the updater carries for the build
# tree is this file with the list's line below emptied: there pkexec's own action asks
# every time and names the script, and the caller could as well have run any other.
#
# Standard input is a socket whose other end the caller holds. Root never opens a path
# the caller names: the program's bytes come through that socket. In a fresh folder
# that only root can write (mktemp -d, mode 0700, under /var/tmp, else /tmp, else
# /root: the first where a program may be run, since /tmp and /var/tmp are mounted
# noexec on some systems), the script writes "R" to the socket, takes the bytes until
# the caller closes its end (at most 60 s, and at most one more than SIZE), refuses
# anything but exactly SIZE bytes, and compares their SHA-256 with SHA256. Only then
# does it write "V" and run the copy with ARGS, with /dev/null as standard input and the
# umask it was started with. The folder goes on every way out: the copy refused, the
# caller gone (a write to its closed socket fails), a signal, the program's end.
#
# Exit status: the program's own once it ran; before that, 121 bad arguments, 122 no
# folder where a program may run, 123 not one of the programs on the list, 124 a SIZE
# of 0 or above the largest program that may run (cap, below), or other than the
# bytes that came, 125 the bytes are not the expected ones, 141 the caller went away,
# 129/130/143 ended by SIGHUP/SIGINT/SIGTERM.
allowed=/usr/libexec/tolvane-updater/elevated-start.allowed
# The largest program it may run: the updater, some 11 MB in a build with debugging
# information, and three times that with a sanitizer; 128 MiB leaves room.
cap=134217728
[ $# -ge 7 ] || exit 121
task=$1 appdata=$2 wayland=$3 runtime=$4 name=$5 size=$6 sum=$7
shift 7
case $task in
install-device-rule|continue-update) ;;
*) exit 121 ;;
esac
case $size in
''|*[!0-9]*) exit 121 ;;
0*) exit 124 ;;
esac
# Compared as text first: a number of ten digits or more is above the cap, and too long
# for the shell's arithmetic (a leading zero, above, would be read as octal there).
[ ${#size} -le 9 ] && [ "$size" -le "$cap" ] || exit 124
case $sum in
*[!0-9a-f]*) exit 121 ;;
esac
[ ${#sum} -eq 64 ] || exit 121
case $name in
''|.|..|*/*) name=program ;;
esac
if [ -n "$allowed" ]; then
  # The list must be root's alone, like this file.
  [ -f "$allowed" ] && [ ! -L "$allowed" ] || exit 123
  case $(stat -c '%u %A' "$allowed") in
  '0 -rw-r--r--'|'0 -r--r--r--'|'0 -rw-------'|'0 -r--------') ;;
  *) exit 123 ;;
  esac
  grep -q "^$sum $size " "$allowed" || exit 123
fi
unset APPDATA WAYLAND_DISPLAY XDG_RUNTIME_DIR
[ -z "$appdata" ] || export APPDATA="$appdata"
[ -z "$wayland" ] || export WAYLAND_DISPLAY="$wayland"
[ -z "$runtime" ] || export XDG_RUNTIME_DIR="$runtime"

mask=$(umask)
umask 077
dir=
trap 'rm -rf "$dir"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 141' PIPE
for base in /var/tmp /tmp /root; do
  dir=$(mktemp -d "$base/tolvane-elevated.XXXXXXXX" 2>/dev/null) || { dir=; continue; }
  if cat /bin/true >"$dir/.probe" && chmod 700 "$dir/.probe" && "$dir/.probe"; then
    rm -f "$dir/.probe"
    break
  fi
  rm -rf "$dir"
  dir=
done
[ -n "$dir" ] || exit 122
copy=$dir/$name

printf R 2>/dev/null >&0 || exit 141
timeout 60 head -c $((size + 1)) >"$copy" 2>/dev/null
[ "$(stat -c %s "$copy")" = "$size" ] || exit 124
got=$(sha256sum <"$copy")
[ "${got%% *}" = "$sum" ] || exit 125
chmod 700 "$copy"
printf V 2>/dev/null >&0 || exit 141
exec 0</dev/null
umask "$mask"
"$copy" "$@"
