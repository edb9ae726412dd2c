#!/usr/bin/env bash
# Installs the Debian packages that building and testing Orvane needs, and only those that are missing,
# then configures and builds the project in Release into ./build.
set -euo pipefail

# The last line: the validators that the install test runs, and dpkg-shlibdeps for "cpack -G DEB".
packages=(
  cmake ninja-build g++
  qtbase5-dev libdcmtk-dev libopenjp2-7-dev libfmt-dev libconcurrentqueue-dev zlib1g-dev
  dcmtk libopenjp2-tools fonts-dejavu-core libssl-dev openssl
  desktop-file-utils appstream dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build" -j "$(nproc)"
