#!/usr/bin/env bash
# The updater's main job against the simulated device: builds the program and the
# simulated world, then runs the plain route. With a display, the window opens there and
# the device "appears" a few seconds after you reach the step that asks you to hold its
# ON/OFF button. Without a display, everything runs under Xvfb: the script clicks
# "Dalej >" itself and saves a screenshot of every step.
#
# demo.sh --service runs the service route instead (as root, which the stand-in for
# the consent prompt needs): the test variant that carries a stand-in boot-loader
# image, started at the driver point as an ordinary user, against a boot loader this
# user may not open. The driver tool is started elevated through a stand-in pkexec that
# says so on the terminal; it grants the boot loader; the program secures the record,
# programs and verifies the stand-in image, the boot loader leaves, the device comes
# back in application mode and is updated over HID.
#
# demo.sh --fault NAME runs a route with a fault of the device, to show what the log
# then says: the line that names the failing step and why, and the line of the code the
# window shows. NAME is one of
#   unplug-second-image  the device is unplugged while the second image is sent (0x0018)
#   lost-block           one block's acknowledgement is lost twice (the retry delivers
#                        it), a later one's five times, and the block is given up (0x0018)
#   stalled-erase        the service route (as root, like --service), started at the
#                        erase point: the boot loader asks for long pauses before the
#                        erase, so the window takes the pass for stalled and starts the
#                        driver tool; the user then declines its elevated restart at the
#                        driver point (0x0080)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

service=
fault=
while [ $# -gt 0 ]; do
  case "$1" in
    --service) service=1; shift ;;
    --fault)
      fault=${2:-}; shift $(( $# >= 2 ? 2 : 1 ))
      case "$fault" in
        unplug-second-image|lost-block) ;;
        stalled-erase) service=1 ;;
        *) echo "demo.sh: --fault takes unplug-second-image, lost-block or stalled-erase" >&2; exit 2 ;;
      esac ;;
    *) break ;;
  esac
done
# The world's fault rules for each scenario, set before the program starts.
fault_rules() {
  case "$fault" in
    # The first image has 3,550 blocks: the 4,001st block sent is the second image's 450th.
    unplug-second-image) echo "fault hid unplug match=block after=4000" ;;
    lost-block) echo "fault hid no-reply match=block after=300 count=2"
                echo "fault hid no-reply match=block after=1200 count=5" ;;
    # Four status polls of 2.5 s each before anything is erased: more than five ticks.
    stalled-erase) echo "fault dfu poll-timeout match=GETSTATUS count=4 value=2500" ;;
  esac
}
if [ -n "$service" ] && [ "$(id -u)" -ne 0 ]; then
  echo "demo.sh --service runs as root (sudo scripts/demo.sh --service): the stand-in for the" >&2
  echo "consent prompt runs the driver tool as root inside the simulated world." >&2
  exit 1
fi

cmake --preset default >/dev/null
if [ -n "$service" ]; then
  cmake --build --preset default --target tolvane-updater-standin-bl tolvane-sim elevation-ground driver-installer
else
  cmake --build --preset default --target tolvane-updater tolvane-sim
fi

# Run the program as the person who asked for it, not as root. The service route is
# an ordinary user's by its nature: without sudo, it runs as "nobody".
as_user=()
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ]; then as_user=(--as-user "$SUDO_USER"); fi
if [ -n "$service" ] && [ ${#as_user[@]} -eq 0 ]; then as_user=(--as-user nobody); fi

out=${TOLVANE_DEMO_DIR:-$(mktemp -d /tmp/tolvane-demo.XXXXXX)}
mkdir -p "$out/appdata" "$out/images" "$out/screenshots"
chmod 0755 "$out" "$out/images" "$out/screenshots"
# The working folder is its user's alone: the program refuses, as root, one that others
# may write (and the root instances of the service route come through it).
if [ ${#as_user[@]} -gt 0 ]; then chown "${as_user[1]}" "$out/appdata"; fi
chmod 0700 "$out/appdata"

if [ -z "${TOLVANE_DEMO_INNER:-}" ] && ! { [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; }; then
  echo "No display: running under Xvfb; screenshots go to $out/screenshots"
  exec env TOLVANE_DEMO_INNER=headless TOLVANE_DEMO_DIR="$out" \
    xvfb-run -a -s "-ac -screen 0 1024x768x24" "$0" ${service:+--service} ${fault:+--fault "$fault"} "$@"
fi
headless=${TOLVANE_DEMO_INNER:-}

sock="$out/control.sock"
log="$out/updater.log"
send() { printf '%s\n' "$1" | socat - "UNIX-CONNECT:$sock" >/dev/null; }

# The window's title bar, to find it for clicks.
click_next() {
  local win
  win=$(xdotool search --sync --onlyvisible --name "Tolvane Aktualizator" | tail -n 1)
  xdotool mousemove --window "$win" 569 416 click 1
}
shot() {
  local win
  sleep 0.6
  win=$(xdotool search --sync --onlyvisible --name "Tolvane Aktualizator" | tail -n 1)
  if import -window "$win" "$out/screenshots/step-$1.png"; then
    echo "screenshot: $out/screenshots/step-$1.png"
  else
    echo "(no screenshot of step $1)"
  fi
}

# Follows the program's step trace: plugs the device while the button is "held", and
# without a display takes the screenshots and does the clicking.
follow() {
  while IFS= read -r line; do
    printf '%s\n' "$line" | tee -a "$log"
    case "$line" in
      "step "*" entered") ;;
      "progress "*) continue ;;
      *) continue ;;
    esac
    step=${line#step }; step=${step%% *}
    if [ -n "$headless" ]; then shot "$step"; fi
    case "$step" in
      0)   if [ -n "$headless" ]; then click_next; fi ;;
      48)  echo "(the driver point: this user may not open the boot loader yet)" ;;
      64)  echo "(the boot loader is usable: securing the record, erasing, programming, verifying)" ;;
      16)  if [ -z "$service" ]; then echo "(holding the ON/OFF button: the device appears in 3 s)"; sleep 3; send "plug hid"; fi ;;
      224) echo "Update finished."; if [ -n "$headless" ]; then click_next; fi ;;
      32)  if [ -n "$headless" ]; then click_next; fi ;;
      240) if [ -n "$headless" ]; then echo "The route ended with an error."; click_finish; fi ;;
    esac
  done
}
click_finish() {
  local win
  win=$(xdotool search --sync --onlyvisible --name "Tolvane Aktualizator" | tail -n 1)
  xdotool mousemove --window "$win" 426 416 click 1
}

: >"$log"
if [ -z "$service" ]; then
  script=()
  if [ -n "$fault" ]; then fault_rules >"$out/world.txt"; script=(--script "$out/world.txt"); fi
  build/sim/tolvane-sim --control "$sock" --transcript "$out/transcript.jsonl" "${script[@]}" \
    --hid-images-out "$out/images" "${as_user[@]}" -- \
    env APPDATA="$out/appdata" TOLVANE_TRACE=steps build/tolvane-updater 2>&1 | follow
else
  # The world: a boot loader with a record to secure, that the user may not open; once
  # it leaves DFU mode the device comes back in application mode.
  { head -c $((0x20004)) /dev/zero | tr '\0' '\377'; printf '%-64s' "TOLVANE DEMO MEMS RECORD"; } >"$out/flash-in.bin"
  # The stalled pass starts at the erase point, where the boot loader is usable.
  point=-pointdriver
  if [ "$fault" = stalled-erase ]; then point=-pointerase; fi
  { printf '%s\n' "plug dfu" "on-leave plug hid"; [ "$point" = -pointdriver ] && echo "deny dfu"; fault_rules; } \
    >"$out/world.txt"
  # The stand-in for the consent prompt: it says what it is asked, accepts, and hands
  # the start to the root broker through the test ground's stand-in pkexec.
  mkdir -p "$out/bin"
  {
    echo '#!/bin/sh'
    # The elevated start names its task in a word of its own.
    echo 'for a in "$@"; do case "$a" in'
    echo '  install-device-rule) program="the driver tool (driver-installer.exe)" ;;'
    echo '  continue-update) program="the updater again (its elevated restart)" ;; esac; done'
    if [ "$fault" = stalled-erase ]; then
      # The user declines the elevated restart: the window stays with its code.
      echo 'case "$program" in "the updater again"*)'
      echo '  echo "[consent prompt stand-in] run $program as root? declined" >&2; exit 126 ;; esac'
    fi
    echo 'echo "[consent prompt stand-in] run ${program:-a program} as root? accepted" >&2'
    echo "exec '$top/build/tests/elevation/bin/pkexec' \"\$@\""
  } >"$out/bin/pkexec"
  chmod 0755 "$out/bin" "$out/bin/pkexec"
  trace=steps
  if [ -n "$headless" ]; then trace=steps,dialog-autoclose=1500; else
    echo "(this build carries a stand-in boot-loader image: dismiss its warning to go on)"; fi
  build/sim/tolvane-sim --control "$sock" --transcript "$out/transcript.jsonl" \
    --script "$out/world.txt" --flash-in "$out/flash-in.bin" --flash-out "$out/flash.bin" \
    --hid-images-out "$out/images" -- \
    "$top/build/tests/elevation/elevation-broker" "${as_user[@]}" --stand-in-dir "$out/bin" \
      --udevadm-dir "$top/build/tests/elevation/udev-bin" -- \
    env APPDATA="$out/appdata" TOLVANE_TRACE="$trace" \
      build/tolvane-updater-standin-bl "$point" 2>&1 | follow
fi

echo
echo "Images the device received: $out/images"
ls -l "$out/images"
if [ -n "$service" ]; then
  echo "The boot loader's flash afterwards (1 MB from 0x08000000): $out/flash.bin"
  # The printable bytes at OFFSET, LENGTH of them, or "erased" when all are 0xFF.
  flash_text() {
    if [ -z "$(tail -c +$(($1 + 1)) "$out/flash.bin" | head -c "$2" | tr -d '\377')" ]; then
      echo "erased"
    else
      tail -c +$(($1 + 1)) "$out/flash.bin" | head -c "$2" | tr -c '[:print:]' ' '
    fi
  }
  echo "  at 0x08000000: $(flash_text 0 46)"
  echo "  at 0x08008000: $(flash_text $((0x8000)) 28)"
fi
echo "Transcript of every request: $out/transcript.jsonl"
echo "Log: $log"
if [ -n "$fault" ]; then
  # The log's own lines (time-stamped) after the start-up, without the step trace.
  echo
  echo "What the log says ($fault):"
  awk '/^step / { started = 1 } started && /^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] / { print }' "$log"
fi
