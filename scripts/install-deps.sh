#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the updater needs.
# Safe to run again: apt skips what is already there. Needs root or sudo.
# Debian 12 (bookworm) and 13 (trixie): every name below exists on both (libclang-rt-dev
# is the runtime of the release's own clang; polkitd and pkexec replaced policykit-1).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libusb-1.0-0-dev libhidapi-dev libhidapi-hidraw0 libudev-dev
  libglib2.0-dev umockdev libumockdev-dev libsystemd-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-dev
  xvfb xauth x11-utils xdotool libx11-dev imagemagick librsvg2-bin fonts-dejavu-core
  dfu-util polkitd pkexec udev socat
  # the Debian package and its checks; the window read through AT-SPI
  lintian desktop-file-utils appstream man-db dpkg-dev gzip file
  at-spi2-core python3-pyatspi dbus-daemon
  # the polkit actions checked against polkit's DTD (which polkitd ships)
  libxml2-utils
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
