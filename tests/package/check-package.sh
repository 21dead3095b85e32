#!/usr/bin/env bash
# Checks of the Debian package and its data, run by CTest from the build folder.
#   check-package.sh data BUILD SOURCE      the desktop entry, AppStream data, man pages
#   check-package.sh refuse BUILD           stand-in images: cpack refuses without the option
#   check-package.sh package BUILD SOURCE   make the package; its fields, contents, lintian
#   check-package.sh scripts BUILD SOURCE   the maintainer scripts against a stand-in udevadm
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
  grep -q 'Validation was successful\.$' <<<"$out" || fail "appstreamcli is not clean: $out"
  for alias in 'usb:v7C4Ep000A\*' 'usb:v0483pDF11\*'; do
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
      /usr/share/applications/$app_id.desktop /usr/share/metainfo/$app_id.metainfo.xml \
      /usr/share/icons/hicolor/scalable/apps/$app_id.svg \
      /usr/share/man/man1/tolvane-updater.1.gz /usr/share/man/man1/tolvane-dfu.1.gz \
      /usr/share/doc/$name/copyright /usr/share/doc/$name/changelog.gz \
      /usr/share/lintian/overrides/$name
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
  kind=$(file "$scratch/root/usr/bin/tolvane-updater")
  { grep -q ', stripped' <<<"$kind" && ! grep -q 'not stripped' <<<"$kind"; } || fail "the updater is not stripped: $kind"

  # lintian: no error and no warning; what it only notes is explained in NOTES.md.
  out=$(lintian --fail-on error,warning --display-info "$deb" 2>&1) || fail "lintian: $out"
  echo "$out" | grep -v '^running with root' || true
  ;;
scripts)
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
    PATH="$scratch/bin:$PATH" PING=$ping FAIL=$failing sh "$src/packaging/debian/$script" $arg ||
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
  echo "usage: check-package.sh data|refuse|package|scripts|screenshots BUILD [SOURCE]" >&2
  exit 2
  ;;
esac
exit $failed
