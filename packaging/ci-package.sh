#!/usr/bin/env bash
# CI on a fresh machine, as root: makes the Debian package from a built tree, installs
# it with apt, runs what it installed (the updater from /usr/bin through the whole
# plain route and the service route's elevated starts in the simulated world, as an
# ordinary user; tolvane-dfu; the manual pages; the udev rule against the simulated
# devices; the polkit actions through polkit itself), then lets the driver tool write
# its copy of the rule, purges the package and checks that nothing it installed, and
# no copy of the rule, is left.
#   packaging/ci-package.sh [BUILD]      (default: build, configured and built)
# The build must have the simulated world (TOLVANE_BUILD_TESTS=ON). A build with the
# generated stand-in firmware images needs TOLVANE_PACKAGE_STANDIN=ON.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
app_id=pl.tolvane.updater
sim=$build/sim/tolvane-sim
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
[ "$(id -u)" = 0 ] || { echo "ci-package: must run as root (it installs a package)" >&2; exit 2; }
[ -x "$sim" ] || { echo "ci-package: $sim is missing: build with TOLVANE_BUILD_TESTS=ON" >&2; exit 2; }

started=$SECONDS
step_start=$SECONDS
step() {
  [ -z "${step_name:-}" ] || echo "ci-package: $step_name took $((SECONDS - step_start)) s"
  step_name=$1 step_start=$SECONDS
  echo "ci-package: == $1"
}
die() { echo "ci-package: FAIL: $*" >&2; exit 1; }
# A failed run does not leave the package, or the driver tool's copy of the rule, on the
# machine.
installed=
tool_copy=/etc/udev/rules.d/70-tolvane-updater.rules
wrote_copy=
trap 'status=$?; if [ -n "$installed" ]; then apt-get purge -y -qq "$installed" >/dev/null 2>&1 || true; fi
      if [ -n "$wrote_copy" ]; then rm -f "$tool_copy"; fi; exit $status' EXIT

# `udevadm test` against the simulated Tolvane device (plugged alone, it is 1-1): says
# whether the rules read tag the node "uaccess", and whether the package's file is among
# them. Nothing but this package's rule tags that device, so the answer must change
# from "no" to "yes" with the install and back with the purge.
udev_view() {  # udev_view <sysfs path inside the world>: prints "<tagged> <rule read>"
  local out
  out=$("$sim" --hid -- udevadm test --action=add "$1" 2>&1)
  local tagged=no read=no
  grep -q '^CURRENT_TAGS=.*:uaccess:' <<<"$out" && tagged=yes
  grep -q '^Reading rules file: /usr/lib/udev/rules.d/70-tolvane-updater.rules$' <<<"$out" && read=yes
  echo "$tagged $read"
}
nodes=(/sys/bus/usb/devices/1-1 /sys/class/hidraw/hidraw0)

step "make the package"
cmake --build "$build" --target package
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
language=$(sed -n 's/^TOLVANE_SCREEN_LANGUAGE:[A-Z]*=//p' "$build/CMakeCache.txt")
debs=("$build"/tolvane-updater*_"$version"_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || die "expected one package for $version: ${debs[*]}"
deb=${debs[0]}
name=$(dpkg-deb -f "$deb" Package)
echo "ci-package: $deb ($name, $(stat -c %s "$deb") bytes)"

step "check the machine before"
grep -q 'install ok installed' <<<"$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)" && die "$name is installed already"
[ ! -e "$tool_copy" ] || die "$tool_copy is there before the install"
for node in "${nodes[@]}"; do
  [ "$(udev_view "$node")" = "no no" ] || die "udevadm test $node: tagged uaccess before the install"
done

step "install with apt"
apt-get install -y -qq "$deb"
installed=$name
dpkg -L "$name" | sort > "$build/ci-package-files.txt"

step "check what was installed"
[ "$(command -v tolvane-updater)" = /usr/bin/tolvane-updater ] || die "tolvane-updater is not /usr/bin's"
grep -q '^Usage: tolvane-dfu' <<<"$(tolvane-dfu --help)" || die "tolvane-dfu --help"
[ "$(tolvane-updater --version)" = "tolvane-updater $version" ] || die "tolvane-updater --version: $(tolvane-updater --version)"
grep -q '^Usage: tolvane-updater' <<<"$(tolvane-updater --help)" || die "tolvane-updater --help"
grep -q -- '--version' <<<"$(MANWIDTH=200 man tolvane-updater 2>/dev/null)" || die "tolvane-updater(1) does not name --version"
# The elevated start's helper and the polkit actions that give its prompt the
# program's message and icon: root's, valid, and read by polkit itself.
helper=/usr/libexec/tolvane-updater/elevated-start
policy=/usr/share/polkit-1/actions/$app_id.policy
[ "$(stat -c '%U:%G %a' "$helper")" = "root:root 755" ] || die "$helper is $(stat -c '%U:%G %a' "$helper")"
cmp -s "$helper" src/platform/elevated-start.sh || die "$helper is not the source's elevated-start.sh"
xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy" || die "$policy is not valid"
for task in install-device-rule continue-update; do
  named=$(xmllint --xpath "string(//action[@id='$app_id.$task']/annotate[@key='org.freedesktop.policykit.exec.path'])" "$policy")
  [ "$named" = "$helper" ] || die "$task's exec.path is '$named'"
  icon=$(xmllint --xpath "string(//action[@id='$app_id.$task']/icon_name)" "$policy")
  [ -f "/usr/share/icons/hicolor/48x48/apps/$icon.png" ] || die "$task's icon $icon is not installed"
done
seen=$(tests/elevation/private-polkit.sh "$policy" -- sh -c \
       "pkaction --verbose --action-id $app_id.install-device-rule; pkaction --verbose --action-id $app_id.continue-update") ||
  die "polkit does not read $policy: $seen"
for task in install-device-rule continue-update; do
  grep -q "^$app_id.$task:" <<<"$seen" || die "polkit does not know $app_id.$task: $seen"
done
grep -c 'implicit active: *auth_admin$' <<<"$seen" | grep -qx 2 || die "not auth_admin at the active seat: $seen"
! grep -q 'auth_admin_keep' <<<"$seen" || die "a consent is kept: $seen"
# The helper's list: root's, naming the installed updater by its SHA-256 and size.
allowed=$helper.allowed
[ "$(stat -c '%U:%G %a' "$allowed")" = "root:root 644" ] || die "$allowed is $(stat -c '%U:%G %a' "$allowed")"
grep -qx "$(sha256sum </usr/bin/tolvane-updater | cut -d' ' -f1) $(stat -c %s /usr/bin/tolvane-updater) tolvane-updater" \
  "$allowed" || die "$allowed does not list the installed updater: $(cat "$allowed")"
echo "ci-package: polkit knows $app_id.install-device-rule and $app_id.continue-update, bound to $helper"
for page in tolvane-updater tolvane-dfu; do
  path=$(man -w "$page") || die "man -w $page"
  [ "$path" = /usr/share/man/man1/$page.1.gz ] || die "man -w $page gives $path"
done
desktop-file-validate /usr/share/applications/$app_id.desktop
appstreamcli validate --no-net --no-color /usr/share/metainfo/$app_id.metainfo.xml
grep -qx 'Exec=tolvane-updater' /usr/share/applications/$app_id.desktop || die "the menu entry does not start the program"
# What a software centre sees: the component, and the devices it is offered for.
appstreamcli refresh-cache --force >/dev/null
grep -qx 'Name: Tolvane Aktualizator' <<<"$(appstreamcli get $app_id)" || die "AppStream does not know $app_id"
for alias in 'usb:v7C4Ep000Ad*' 'usb:v0483pDF11d*'; do
  grep -q "^Identifier: $app_id " <<<"$(appstreamcli what-provides modalias "$alias")" || die "nothing provides $alias"
done
for node in "${nodes[@]}"; do
  [ "$(udev_view "$node")" = "yes yes" ] || die "udevadm test $node: not tagged uaccess by the package's rule"
done
echo "ci-package: udevadm test: the package's rule tags the device and its hidraw node uaccess"

step "start /usr/bin/tolvane-updater on Qt's offscreen platform as nobody"
# The first step is painted, then the program ends as if closed: its working folder
# is prepared and emptied again, and the exit status is 0.
home=$(mktemp -d) && chown nobody:nogroup "$home"
"$sim" --as-user nobody -- env HOME="$home" APPDATA="$home" QT_QPA_PLATFORM=offscreen \
  TOLVANE_TRACE=exit-after-first-step /usr/bin/tolvane-updater 2> "$build/ci-package-offscreen.log" ||
  die "the offscreen start failed: $(cat "$build/ci-package-offscreen.log")"
grep -q '^step 0 shown$' "$build/ci-package-offscreen.log" || die "no first step: $(cat "$build/ci-package-offscreen.log")"
grep -q 'firmware images: FWCLEARED [0-9]* bytes' "$build/ci-package-offscreen.log" || die "the images are not named"
[ -z "$(ls -A "$home/Tolvane")" ] || die "the working folder kept: $(ls -A "$home/Tolvane")"
rm -rf "$home"

step "run /usr/bin/tolvane-updater through the plain route as nobody"
# On an X display (Xvfb): a person's keys reach the window only through one, and the
# window is read through the accessibility bus on the way.
case $language in 1) lang=en ;; *) lang=pl ;; esac
# The service route's steps too: the stand-in pkexec must be asked to run the package's
# helper, under the helper's own polkit action for each task.
xvfb-run -a -s "-ac -screen 0 1024x768x24" "$sim" --profile fast --as-user nobody -- \
  tests/a11y/run-a11y.sh --program /usr/bin/tolvane-updater --language "$lang" \
    --pkexec-dir "$build/tests/elevation/bin" --expect-helper "$helper"

step "the driver tool writes its copy of the rule"
# The updater's own tool, as root (the service route starts it elevated): its copy in
# /etc/udev/rules.d is what the purge must take away. With no udev daemon here it
# cannot reload udev, which does not matter.
wrote_copy=1
"$build/embed/driver-installer" || echo "ci-package: the driver tool exited $? (no udev daemon here)"
cmp -s "$tool_copy" /usr/lib/udev/rules.d/70-tolvane-updater.rules || die "the tool's copy is not the package's rule"

step "purge"
apt-get purge -y -qq "$name"
installed=
! grep -q 'installed' <<<"$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)" || die "$name is still known to dpkg"
left=0
while read -r path; do
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    # Folders the package shares with others stay; its own must go.
    case $path in /usr/share/doc/"$name"|/usr/share/lintian/overrides/"$name") left=1; echo "left: $path" ;; esac
  elif [ -e "$path" ] || [ -L "$path" ]; then
    left=1; echo "left: $path"
  fi
done < "$build/ci-package-files.txt"
[ $left = 0 ] || die "the purge left files behind"
[ ! -e "$tool_copy" ] || die "the purge left the driver tool's $tool_copy"
wrote_copy=
appstreamcli refresh-cache --force >/dev/null
! appstreamcli get $app_id >/dev/null 2>&1 || die "AppStream still knows $app_id"
for node in "${nodes[@]}"; do
  [ "$(udev_view "$node")" = "no no" ] || die "udevadm test $node: still tagged uaccess after the purge"
done
echo "ci-package: nothing of $name is left ($(wc -l < "$build/ci-package-files.txt") paths checked), nor the tool's copy of the rule"
echo "ci-package: $step_name took $((SECONDS - step_start)) s"
echo "ci-package: all passed in $((SECONDS - started)) s"
