#!/usr/bin/env bash
# Checks of the Debian package and its data, run by CTest from the build folder.
#   check-package.sh data BUILD SOURCE      the desktop entry, AppStream data, man pages
#   check-package.sh refuse BUILD           stand-in images: cpack refuses without the option
#   check-package.sh package BUILD SOURCE   make the package; its fields, contents, lintian
#   check-package.sh scripts BUILD SOURCE   the maintainer scripts against a stand-in udevadm
#   check-package.sh polkit BUILD SOURCE    the polkit actions: DTD, and polkit's own reading
#   check-package.sh screenshots BUILD SOURCE  the AppStream screenshots are the GUI tests' own
# Exit 77 means the check does not apply to this build (CTest counts it as skipped).
set -euo pipefail
export LC_ALL=C.UTF-8
what=$1 build=$(cd "$2" && pwd)
src=${3:+$(cd "$3" && pwd)}
app_id=pl.tolvane.updater
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-package-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

case $what in
data)
  out=$(desktop-file-validate "$src/packaging/$app_id.desktop" 2>&1) || fail "desktop-file-validate: $out"
  [ -z "$out" ] || fail "desktop-file-validate says: $out"
  grep -qx 'Name=Tolvane Aktualizator' "$src/packaging/$app_id.desktop" || fail "the entry's name"
  metainfo=$build/packaging/$app_id.metainfo.xml
  # --no-net: the screenshots' published copies are not checked, their repository files are.
  out=$(appstreamcli validate --no-net --pedantic --no-color "$metainfo" 2>&1) || fail "appstreamcli: $out"
  grep -q 'Validation was successful' <<<"$out" || fail "appstreamcli is not clean: $out"
  # AppStream 1.0 (Debian 13) asks for <developer> in place of <developer_name>; 0.16
  # (Debian 12) does not know the tag yet and says so as its only remark.
  remarks=$(grep -E '^[EWI]: ' <<<"$out" || true)
  case $(appstreamcli --version | sed -n 's/^AppStream version: //p') in
    0.*) remarks=$(grep -v "^I: $app_id:[0-9]*: unknown-tag developer$" <<<"$remarks" || true) ;;
  esac
  [ -z "$remarks" ] || fail "appstreamcli is not clean: $out"
  for alias in 'usb:v7C4Ep000Ad\*' 'usb:v0483pDF11d\*'; do
    grep -q "<modalias>$alias</modalias>" "$metainfo" || fail "no modalias $alias"
  done
  url=$(cache TOLVANE_SOURCE_URL)
  shots=$(sed -n "s|.*<image[^>]*>$url/\(.*\)</image>.*|\1|p" "$metainfo")
  [ "$(wc -l <<<"$shots")" -ge 2 ] || fail "too few screenshots under $url: $shots"
  for shot in $shots; do
    [ -f "$src/$shot" ] || { fail "screenshot $shot is not in the repository"; continue; }
    size=$(identify -format '%wx%h' "$src/$shot")
    [ "$size" = 640x434 ] || fail "screenshot $shot is $size, not the window's 640x434"
  done
  for page in tolvane-updater tolvane-dfu; do
    gz=$build/packaging/$page.1.gz
    [ "$(od -An -tx1 -j4 -N4 "$gz" | tr -d ' ')" = 00000000 ] || fail "$page.1.gz carries a time stamp"
    warnings=$(zcat "$gz" | MANWIDTH=80 man --warnings -l - 2>&1 >/dev/null) || fail "man cannot render $page"
    [ -z "$warnings" ] || fail "man warns about $page: $warnings"
  done
  # Every command and exit status tolvane-dfu --help names is in its manual page.
  help=$("$build/tools/tolvane-dfu/tolvane-dfu" --help)
  page=$(zcat "$build/packaging/tolvane-dfu.1.gz" | MANWIDTH=200 man -l - 2>/dev/null)
  for command in $(sed -n '/^Commands:/,/^Options:/s/^  \([a-z-]\+\) .*/\1/p' <<<"$help"); do
    grep -q "^       $command\b" <<<"$page" || fail "tolvane-dfu(1) lacks the command $command"
  done
  for status in 0 1 2 3; do
    grep -q "^       $status  " <<<"$page" || fail "tolvane-dfu(1) lacks exit status $status"
  done

  # The release in the AppStream data is the package's version.
  version=$(cache CMAKE_PROJECT_VERSION)
  releases=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo")
  [ "$(head -n 1 <<<"$releases")" = "$version" ] || fail "the newest AppStream release is '$releases', not $version"

  # --help and --version, alone as the first argument, answer and end; the manual page
  # names them; any other command line starts the window as before.
  updater=$build/tolvane-updater
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$updater" --version 2>&1) || fail "--version exited $?"
  [ "$out" = "tolvane-updater $version" ] || fail "--version says: $out"
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$updater" --help 2>&1) || fail "--help exited $?"
  for word in --help --version -pointerase -pointdriver -pointpressnhold 'tolvane-updater(1)'; do
    grep -qF -- "$word" <<<"$out" || fail "--help does not name $word: $out"
  done
  page=$(zcat "$build/packaging/tolvane-updater.1.gz" | MANWIDTH=200 man -l - 2>/dev/null)
  for option in --help --version; do
    grep -q "^       $option\b" <<<"$page" || fail "tolvane-updater(1) does not describe $option"
  done
  # Both say where support finds the log of a start from the menu entry.
  journal='journalctl --user -b -t tolvane-updater'
  grep -qF -- "$journal" <<<"$out" || fail "--help does not say where the log goes: $out"
  grep -qF -- "$journal" <<<"$page" || fail "tolvane-updater(1) does not say where the log goes"
  # No graphical session: one line and exit 1, not Qt's abort.
  status=0
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="$scratch" timeout 60 "$updater" 2>&1) || status=$?
  [ $status = 1 ] || fail "without a display tolvane-updater exited $status, not 1: $out"
  [ "$(wc -l <<<"$out")" = 1 ] && grep -q 'needs a graphical session' <<<"$out" ||
    fail "without a display tolvane-updater says: $out"
  while IFS='|' read -r step args unknown; do
    home=$scratch/home-$step-$RANDOM
    mkdir -p "$home"
    # shellcheck disable=SC2086
    out=$(env HOME="$home" APPDATA="$home" XDG_RUNTIME_DIR= QT_QPA_PLATFORM=offscreen TOLVANE_TRACE=exit-after-first-step \
          timeout 60 "$updater" $args 2>&1) || fail "tolvane-updater $args exited $?"
    grep -q "^step $step shown$" <<<"$out" || fail "tolvane-updater $args did not start at step $step: $out"
    for name in $unknown; do
      grep -qF "unknown option '$name'" <<<"$out" || fail "tolvane-updater $args does not name $name: $out"
    done
    ! grep -q "unknown option '-point" <<<"$out" || fail "tolvane-updater $args calls a resume point unknown: $out"
  done <<'ARGS'
0|--help extra|--help extra
0|extra --version|extra --version
0|--Help|--Help
0|--version=1|--version=1
16|-pointpressnhold --help|--help
16|--version -pointpressnhold|--version
ARGS

  # The desktop takes the program's windows for its menu entry (its icon and name in the
  # task bar): GNOME on X11 by the window's WM_CLASS against the entry's StartupWMClass,
  # KDE by the desktop file the window names (on Wayland its app id, from the same name).
  # The refusal of a second instance is the first window such a start opens: a second
  # start in the same folder shows it. Both run in a simulated world of their own, so
  # they meet each other and no other test's instance on the machine's device.
  if command -v xvfb-run >/dev/null && command -v xprop >/dev/null && command -v xdotool >/dev/null; then
    wmclass=$(sed -n 's/^StartupWMClass=//p' "$src/packaging/$app_id.desktop")
    qpa=$(ldd "$(find "$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/plugins)" \
                 -name libqxcb.so | head -n 1)" | sed -n 's/.*libQt6XcbQpa[^ ]* => \([^ ]*\).*/\1/p')
    [ -f "$qpa" ] || fail "cannot find Qt's xcb platform library (libQt6XcbQpa) to tell what it names"
    names_entry=$(grep -alF _KDE_NET_WM_DESKTOP_FILE "$qpa" || true)
    mkdir -p "$scratch/home-x"
    props=$(env HOME="$scratch/home-x" APPDATA="$scratch/home-x" XDG_RUNTIME_DIR= QT_QPA_PLATFORM=xcb \
      timeout 120 xvfb-run -a -s '-screen 0 1024x768x24' "$build/sim/tolvane-sim" --quiet -- bash -c '
        window() {  # the first visible window named $1, within 30 s
          for _ in $(seq 300); do
            id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)
            [ -n "$id" ] && { echo "$id"; return 0; }
            sleep 0.1
          done
          return 1
        }
        "$1" 2>/dev/null & first=$!
        main=$(window "Tolvane Aktualizator") && xprop -id "$main" WM_CLASS _KDE_NET_WM_DESKTOP_FILE _GTK_APPLICATION_ID
        "$1" 2>/dev/null & second=$!
        for _ in $(seq 300); do
          [ "$(xdotool search --onlyvisible --name "^Tolvane Aktualizator\$" 2>/dev/null | wc -l)" -ge 2 ] && break
          sleep 0.1
        done
        for id in $(xdotool search --onlyvisible --name "^Tolvane Aktualizator\$" 2>/dev/null); do
          [ "$id" = "$main" ] || { echo refusal; xprop -id "$id" WM_CLASS _KDE_NET_WM_DESKTOP_FILE _GTK_APPLICATION_ID; }
        done
        kill $first $second 2>/dev/null; wait' _ "$updater" 2>&1) || true
    for window in main refusal; do
      part=$(if [ $window = main ]; then sed '/^refusal$/,$d' <<<"$props"; else sed -n '/^refusal$/,$p' <<<"$props"; fi)
      grep -q '^WM_CLASS' <<<"$part" || { fail "no $window window to read under Xvfb: $props"; continue; }
      grep -qF "WM_CLASS(STRING) = \"$wmclass\"," <<<"$part" ||
        fail "the $window window's WM_CLASS does not begin with the entry's StartupWMClass '$wmclass': $part"
      # Qt names the desktop file on its windows from 6.5 on (Debian 13), not in 6.4.
      if [ -n "$names_entry" ]; then
        grep -qF "_KDE_NET_WM_DESKTOP_FILE(UTF8_STRING) = \"$app_id\"" <<<"$part" ||
          fail "the $window window does not name the desktop file $app_id: $part"
        grep -qF "_GTK_APPLICATION_ID(UTF8_STRING) = \"$app_id\"" <<<"$part" ||
          fail "the $window window's application id is not $app_id: $part"
      fi
    done
  else
    fail "xvfb-run, xprop or xdotool is missing (xvfb, x11-utils, xdotool)"
  fi

  # The polkit actions as the package installs them: one for each elevation, bound to
  # the helper by path and first argument, with the display kept, a message in English
  # and Polish, the program's icon, and auth_admin everywhere: a consent is never kept
  # for the next start.
  policy=$build/packaging/$app_id.policy
  if command -v xmllint >/dev/null; then
    for task in install-device-rule continue-update; do
      action="//action[@id='$app_id.$task']"
      value() { xmllint --xpath "string($action/$1)" "$policy"; }
      [ "$(value "annotate[@key='org.freedesktop.policykit.exec.path']")" = /usr/libexec/tolvane-updater/elevated-start ] ||
        fail "$task: exec.path is not the helper"
      [ "$(value "annotate[@key='org.freedesktop.policykit.exec.argv1']")" = $task ] || fail "$task: exec.argv1"
      [ "$(value "annotate[@key='org.freedesktop.policykit.exec.allow_gui']")" = true ] || fail "$task: allow_gui"
      for seat in allow_any allow_inactive allow_active; do
        [ "$(value defaults/$seat)" = auth_admin ] || fail "$task: $seat is not auth_admin"
      done
      [ "$(value icon_name)" = $app_id ] || fail "$task: icon"
      [ -n "$(value 'message[not(@xml:lang)]')" ] || fail "$task: no English message"
      [ -n "$(value "message[@xml:lang='pl']")" ] || fail "$task: no Polish message"
    done
  else
    fail "xmllint is missing (libxml2-utils)"
  fi
  ;;
refuse)
  [ "$(cache TOLVANE_FWCLEARED)" ] && [ "$(cache TOLVANE_FWWF)" ] && { echo "real images: nothing to refuse"; exit 77; }
  if out=$(cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -B "$scratch" \
             -D CPACK_TOLVANE_STANDIN_ALLOWED=OFF 2>&1); then
    fail "cpack made a package with the stand-in images: $out"
  fi
  grep -q 'refusing to make a package with the generated stand-in firmware' <<<"$out" || fail "no reason given: $out"
  [ -z "$(find "$scratch" -name '*.deb')" ] || fail "a .deb was left behind"
  ;;
package)
  standin=1
  [ "$(cache TOLVANE_FWCLEARED)" ] && [ "$(cache TOLVANE_FWWF)" ] && standin=0
  out=$(cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -B "$scratch" \
          -D CPACK_TOLVANE_STANDIN_ALLOWED=ON 2>&1) || { echo "$out" >&2; exit 1; }
  debs=("$scratch"/*.deb)
  [ ${#debs[@]} = 1 ] || { fail "expected one .deb: ${debs[*]}"; exit 1; }
  deb=${debs[0]}
  field() { dpkg-deb -f "$deb" "$1"; }
  name=$(field Package)
  if [ $standin = 1 ]; then
    [ "$name" = tolvane-updater-standin ] || fail "a stand-in package is named $name"
    grep -q 'FOR TESTING WITH THE SIMULATED DEVICE ONLY' <<<"$(field Description)" || fail "the description hides the stand-ins"
    [ "$(field Conflicts)" = tolvane-updater ] || fail "Conflicts: $(field Conflicts)"
  else
    [ "$name" = tolvane-updater ] || fail "the package is named $name"
    ! grep -qi 'stand-in' <<<"$(field Description)" || fail "a real package says stand-in"
  fi
  depends=$(field Depends)
  for lib in libqt6widgets6 libqt6gui6 libc6; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
  done
  ! grep -q -E 'libusb|hidapi|pkexec' <<<"$depends" || fail "Depends names a carried library or pkexec: $depends"
  grep -q pkexec <<<"$(field Recommends)" || fail "Recommends lacks pkexec"
  grep -q 'does not depend on those packages' <<<"$(field Description)" || fail "the description does not say why"

  # Exactly these files, nothing from the tests or the simulated world.
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./|/|' | sort > "$scratch/files"
  {
    printf '%s\n' /usr/bin/tolvane-updater /usr/bin/tolvane-dfu \
      /usr/lib/udev/rules.d/70-tolvane-updater.rules \
      /usr/libexec/tolvane-updater/elevated-start /usr/libexec/tolvane-updater/elevated-start.allowed \
      /usr/share/polkit-1/actions/$app_id.policy \
      /usr/share/applications/$app_id.desktop /usr/share/metainfo/$app_id.metainfo.xml \
      /usr/share/icons/hicolor/scalable/apps/$app_id.svg \
      /usr/share/man/man1/tolvane-updater.1.gz /usr/share/man/man1/tolvane-dfu.1.gz \
      /usr/share/doc/$name/copyright /usr/share/doc/$name/changelog.gz
    for size in 16 22 24 32 48 64 128 256 512; do
      echo /usr/share/icons/hicolor/${size}x$size/apps/$app_id.png
    done
  } | sort > "$scratch/expected"
  diff -u "$scratch/expected" "$scratch/files" >&2 || fail "the package's files differ from the list above"

  dpkg-deb -x "$deb" "$scratch/root"
  cmp -s "$scratch/root/usr/lib/udev/rules.d/70-tolvane-updater.rules" \
         "$src/tools/driver-installer/70-tolvane-updater.rules" || fail "the packaged udev rule is not the source's"
  for size in 16 22 24 32 48 64 128 256 512; do
    got=$(identify -format '%wx%h' "$scratch/root/usr/share/icons/hicolor/${size}x$size/apps/$app_id.png")
    [ "$got" = "${size}x$size" ] || fail "the ${size}x$size icon is $got"
  done
  # The elevated start's helper: the program's own root side, root's and not writable
  # by others; the actions name it; the program looks for it there.
  helper=/usr/libexec/tolvane-updater/elevated-start
  cmp -s "$scratch/root$helper" "$src/src/platform/elevated-start.sh" || fail "the packaged helper is not the source's"
  listing=$(dpkg-deb -c "$deb")
  grep -qE "^-rwxr-xr-x root/root .* \.$helper\$" <<<"$listing" || fail "the helper is not root's 0755: $(grep -F "$helper" <<<"$listing")"
  # Its list: root's 0644, naming exactly the packaged updater and the driver tool it
  # carries, by SHA-256 and size.
  allowed=$helper.allowed
  grep -qE "^-rw-r--r-- root/root .* \.$allowed\$" <<<"$listing" || fail "the helper's list is not root's 0644"
  tool=$build/embed/driver-installer
  expected_list=$(printf '%s %s %s\n' \
    "$(sha256sum <"$scratch/root/usr/bin/tolvane-updater" | cut -d' ' -f1)" \
    "$(stat -c %s "$scratch/root/usr/bin/tolvane-updater")" tolvane-updater \
    "$(sha256sum <"$tool" | cut -d' ' -f1)" "$(stat -c %s "$tool")" driver-installer.exe)
  [ "$(cat "$scratch/root$allowed")" = "$expected_list" ] ||
    fail "the helper's list is not the packaged programs': $(cat "$scratch/root$allowed")"
  grep -qE "^-rw-r--r-- root/root .* \./usr/share/polkit-1/actions/$app_id\.policy\$" <<<"$listing" ||
    fail "the actions file is not root's 0644"
  for task in install-device-rule continue-update; do
    named=$(xmllint --xpath "string(//action[@id='$app_id.$task']/annotate[@key='org.freedesktop.policykit.exec.path'])" \
            "$scratch/root/usr/share/polkit-1/actions/$app_id.policy")
    [ "$named" = $helper ] && [ -f "$scratch/root$named" ] || fail "$task's exec.path '$named' is not the packaged helper"
  done
  for part in /usr/libexec/tolvane-updater elevated-start; do
    grep -qaF "$part" "$scratch/root/usr/bin/tolvane-updater" || fail "the updater does not name $part"
  done
  kind=$(file "$scratch/root/usr/bin/tolvane-updater")
  { grep -q ', stripped' <<<"$kind" && ! grep -q 'not stripped' <<<"$kind"; } || fail "the updater is not stripped: $kind"

  # lintian: no error and no warning; what it only notes is explained in NOTES.md.
  out=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || fail "lintian: $out"
  echo "$out" | grep -v '^running with root' || true
  ;;
scripts)
  # postinst as it is, postrm as the build made it (it knows the rule's SHA-256).
  script_path() { case $1 in postrm) echo "$build/packaging/debian/postrm" ;; *) echo "$src/packaging/debian/$1" ;; esac; }
  # A udevadm that logs its arguments; "control --ping" answers as $PING says, as a
  # running udev daemon does or does not.
  mkdir "$scratch/bin"
  cat > "$scratch/bin/udevadm" <<STUB
#!/bin/sh
echo "\$*" >> "$scratch/calls"
[ "\$*" = "control --ping" ] && exit \${PING:-0}
exit \${FAIL:-0}
STUB
  chmod +x "$scratch/bin/udevadm"
  reload='control --ping
control --reload-rules
trigger --action=change --subsystem-match=usb --attr-match=idVendor=0483 --attr-match=idProduct=df11
trigger --action=change --subsystem-match=usb --attr-match=idVendor=7c4e --attr-match=idProduct=000a
trigger --action=change --subsystem-match=hidraw'
  # script, argument, PING, FAIL, the calls expected
  while IFS='|' read -r script arg ping failing expected; do
    rm -f "$scratch/calls"
    PATH="$scratch/bin:$PATH" PING=$ping FAIL=$failing sh "$(script_path "$script")" $arg ||
      fail "$script $arg exited $? (udevadm ping $ping, failing $failing)"
    got=$(cat "$scratch/calls" 2>/dev/null || true)
    case $expected in
      reload) want=$reload ;;
      ping) want='control --ping' ;;
      reload-fails) want=$(head -n 2 <<<"$reload") ;;  # nothing triggered after a failed reload
      none) want= ;;
    esac
    [ "$got" = "$want" ] || fail "$script $arg (ping $ping, failing $failing) called:
$got
expected:
$want"
  done <<'CASES'
postinst|configure 1.0.0|0|0|reload
postinst|abort-upgrade 1.0.0|0|0|reload
postinst|configure|1|0|ping
postinst|configure|0|1|reload-fails
postinst|triggered /usr/share/icons|0|0|none
postrm|remove|0|0|reload
postrm|purge|0|0|reload
postrm|purge|1|0|ping
postrm|upgrade 1.0.1|0|0|none
CASES
  # The driver tool's copy in /etc/udev/rules.d, on purge: in a mount namespace of
  # its own, with an empty folder there, so the machine's rules are never touched.
  if [ "$(id -u)" = 0 ] && unshare -m --propagation private true 2>/dev/null; then
    unshare -m --propagation private "$0" purge-copy "$build" "$src" || failed=1
  else
    echo "the purge of the driver tool's copy is not checked: needs root and a mount namespace"
  fi
  ;;
purge-copy)
  # Run by "scripts" inside a private mount namespace.
  mount -t tmpfs -o mode=0755 tmpfs /etc/udev/rules.d
  copy=/etc/udev/rules.d/70-tolvane-updater.rules
  rules=$src/tools/driver-installer/70-tolvane-updater.rules
  mkdir "$scratch/bin"
  printf '#!/bin/sh\necho "$*" >> "%s/calls"\n' "$scratch" > "$scratch/bin/udevadm"
  chmod +x "$scratch/bin/udevadm"
  # what the copy is | postrm's argument | stays | the purge says it stays
  while IFS='|' read -r what arg stays says; do
    rm -f "$copy" "$scratch/calls"
    case $what in
      exact) cp "$rules" "$copy" ;;
      changed) { cat "$rules"; echo '# an administrator was here'; } > "$copy" ;;
      shorter) head -c 100 "$rules" > "$copy" ;;
      link) ln -s "$rules" "$copy" ;;
      none) ;;
    esac
    out=$(PATH="$scratch/bin:$PATH" sh "$build/packaging/debian/postrm" $arg 2>&1) || fail "postrm $arg with the copy $what exited $?"
    left=no
    { [ -e "$copy" ] || [ -L "$copy" ]; } && left=yes
    [ $left = "$stays" ] || fail "postrm $arg with the copy $what: left $left, expected $stays"
    said=no
    grep -q 'is left in place' <<<"$out" && said=yes
    [ $said = "$says" ] || fail "postrm $arg with the copy $what said: '$out'"
    [ "$(head -n 2 "$scratch/calls")" = "control --ping
control --reload-rules" ] || fail "postrm $arg with the copy $what did not reload udev"
  done <<'CASES'
exact|purge|no|no
changed|purge|yes|yes
shorter|purge|yes|yes
link|purge|yes|yes
none|purge|no|no
exact|remove|yes|no
CASES
  echo "postrm and the driver tool's copy: 6 cases checked"
  ;;
polkit)
  # polkit's own reading of the packaged actions, by a polkit daemon of its own
  # (tests/elevation/private-polkit.sh): what pkaction shows, and the Polish texts that
  # a Polish session's agent is given.
  out=$(cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -B "$scratch" \
          -D CPACK_TOLVANE_STANDIN_ALLOWED=ON 2>&1) || { echo "$out" >&2; exit 1; }
  dpkg-deb -x "$scratch"/*.deb "$scratch/root"
  policy=$scratch/root/usr/share/polkit-1/actions/$app_id.policy
  dtd=/usr/share/polkit-1/policyconfig-1.dtd
  [ -f "$dtd" ] || { echo "no $dtd (polkitd)"; exit 77; }
  out=$(xmllint --noout --dtdvalid "$dtd" "$policy" 2>&1) || fail "the actions are not valid against $dtd: $out"
  status=0
  seen=$("$src/tests/elevation/private-polkit.sh" "$policy" -- sh -c "
    for task in install-device-rule continue-update; do pkaction --verbose --action-id $app_id.\$task; done
    gdbus call --system --dest org.freedesktop.PolicyKit1 --object-path /org/freedesktop/PolicyKit1/Authority \
      --method org.freedesktop.PolicyKit1.Authority.EnumerateActions pl_PL.UTF-8" 2>&1) || status=$?
  [ $status = 77 ] && { echo "$seen"; exit 77; }
  [ $status = 0 ] || fail "polkit could not read the actions ($status): $seen"
  sed -n "/^$app_id\./,/^\$/p" <<<"$seen"
  for task in install-device-rule continue-update; do
    block=$(sed -n "/^$app_id.$task:/,/^\$/p" <<<"$seen")
    en=$(xmllint --xpath "string(//action[@id='$app_id.$task']/message[not(@xml:lang)])" "$policy")
    pl=$(xmllint --xpath "string(//action[@id='$app_id.$task']/message[@xml:lang='pl'])" "$policy")
    for line in "message: *$en" "icon: *$app_id" "implicit active: *auth_admin\$" "implicit any: *auth_admin\$" \
                "org.freedesktop.policykit.exec.path -> /usr/libexec/tolvane-updater/elevated-start" \
                "org.freedesktop.policykit.exec.argv1 -> $task" "org.freedesktop.policykit.exec.allow_gui -> true"; do
      grep -q "$line" <<<"$block" || fail "pkaction shows no '$line' for $task: $block"
    done
    grep -qF "'$app_id.$task', '" <<<"$seen" && grep -qF "'$pl'" <<<"$seen" || fail "polkit gives no Polish message for $task"
  done
  ;;
screenshots)
  # The copies in the repository must still look like what the window shows now (2 %
  # of colour is allowed for, no pixel more); refresh them from the GUI tests' output.
  shots=$build/artifacts/screenshots
  [ -d "$shots" ] || { echo "no GUI screenshots in $shots"; exit 77; }
  count=0
  for copy in "$src"/packaging/screenshots/*/*.png; do
    made=$shots/$(basename "$(dirname "$copy")")/$(basename "$copy")
    [ -f "$made" ] || { fail "the GUI tests made no $made"; continue; }
    differ=$(compare -metric AE -fuzz 2% "$made" "$copy" null: 2>&1) || true
    [ "$differ" = 0 ] || fail "${copy#"$src"/} differs from $made in $differ pixels: copy it again"
    count=$((count + 1))
  done
  [ $count -ge 2 ] || fail "only $count screenshots checked"
  ;;
*)
  echo "usage: check-package.sh data|refuse|package|scripts|polkit|screenshots BUILD [SOURCE]" >&2
  exit 2
  ;;
esac
exit $failed
