#!/usr/bin/env bash
# The updater's main job against the simulated device: builds the program and the
# simulated world, then runs the plain route. With a display, the window opens there and
# the device "appears" a few seconds after you reach the step that asks you to hold its
# ON/OFF button. Without a display, everything runs under Xvfb: the script clicks
# "Dalej >" itself and saves a screenshot of every step.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

cmake --preset default >/dev/null
cmake --build --preset default --target tolvane-updater tolvane-sim

out=${TOLVANE_DEMO_DIR:-$(mktemp -d /tmp/tolvane-demo.XXXXXX)}
mkdir -p "$out/appdata" "$out/images" "$out/screenshots"
chmod 0777 "$out" "$out/appdata" "$out/images" "$out/screenshots"

# Run the program as the person who asked for it, not as root.
as_user=()
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ]; then as_user=(--as-user "$SUDO_USER"); fi

if [ -z "${TOLVANE_DEMO_INNER:-}" ] && ! { [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; }; then
  echo "No display: running under Xvfb; screenshots go to $out/screenshots"
  exec env TOLVANE_DEMO_INNER=headless TOLVANE_DEMO_DIR="$out" \
    xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi
headless=${TOLVANE_DEMO_INNER:-}

sock="$out/control.sock"
log="$out/updater.log"
send() { printf '%s\n' "$1" | socat - "UNIX-CONNECT:$sock" >/dev/null; }

# The window's title bar, to find it for clicks.
click_next() {
  local win
  win=$(xdotool search --sync --name "Tolvane Aktualizator" | head -n 1)
  xdotool mousemove --window "$win" 569 416 click 1
}
shot() {
  local win
  sleep 0.6
  win=$(xdotool search --sync --name "Tolvane Aktualizator" | head -n 1)
  import -window "$win" "$out/screenshots/step-$1.png" && echo "screenshot: $out/screenshots/step-$1.png"
}

# Follows the program's step trace: plugs the device while the button is "held", and
# without a display takes the screenshots and does the clicking.
follow() {
  while IFS= read -r line; do
    printf '%s\n' "$line" | tee -a "$log"
    case "$line" in
      "step "*" entered") ;;
      *) continue ;;
    esac
    step=${line#step }; step=${step%% *}
    if [ -n "$headless" ]; then shot "$step"; fi
    case "$step" in
      0)   if [ -n "$headless" ]; then click_next; fi ;;
      16)  echo "(holding the ON/OFF button: the device appears in 3 s)"; sleep 3; send "plug hid" ;;
      224) echo "Update finished."; if [ -n "$headless" ]; then click_next; fi ;;
      32)  if [ -n "$headless" ]; then click_next; fi ;;
      240) if [ -n "$headless" ]; then echo "The route ended with an error."; click_finish; fi ;;
    esac
  done
}
click_finish() {
  local win
  win=$(xdotool search --sync --name "Tolvane Aktualizator" | head -n 1)
  xdotool mousemove --window "$win" 426 416 click 1
}

: >"$log"
build/sim/tolvane-sim --control "$sock" --transcript "$out/transcript.jsonl" \
  --hid-images-out "$out/images" "${as_user[@]}" -- \
  env APPDATA="$out/appdata" TOLVANE_TRACE_STEPS=1 build/tolvane-updater 2>&1 | follow

echo
echo "Images the device received: $out/images"
ls -l "$out/images"
echo "Transcript of every request: $out/transcript.jsonl"
echo "Log: $log"
