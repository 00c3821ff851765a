#!/usr/bin/env bash
# Installs the system packages Velmora needs to build, test and run, on Debian or Ubuntu.
# Idempotent: only packages that are missing are installed. Works as root or through sudo.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ make cmake ninja-build pkg-config
  # libraries
  qt6-base-dev qt6-base-dev-tools libgl-dev nlohmann-json3-dev
  # the download engine's HTTP transfers (libcurl with OpenSSL, HTTP/2), zlib for answers sent
  # compressed although the engine asked for none, and the system's certificate authorities:
  # without them (a fresh system installed without recommends) every https link fails
  libcurl4-openssl-dev zlib1g-dev ca-certificates
  # user interface: Qt's own Persian texts (qtbase_fa) and a colour emoji font for the rows' emoji
  qt6-translations-l10n fonts-noto-color-emoji
  # tests: a real HTTP server for range and resume answers, and openssl for the throw-away
  # certificate authority of the HTTPS tests
  nginx openssl
  # the time-zone database: the daily schedule follows the local clock and its changes
  tzdata
)

if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${PACKAGES[@]}"
  exit 0
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  SUDO=()
elif command -v sudo >/dev/null 2>&1; then
  SUDO=(sudo)
else
  echo "install-deps: missing packages (${missing[*]}) and neither root nor sudo" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

# Packages such as nginx start their system service when installed; the tests start their own
# private instances, so keep services from starting during this install.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee /usr/sbin/policy-rc.d >/dev/null
  "${SUDO[@]}" chmod 755 /usr/sbin/policy-rc.d
  trap '"${SUDO[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
fi
apt_install() {
  "${SUDO[@]}" apt-get install -y --no-install-recommends "$@"
}

# Fresh images often ship without package lists; refresh them when empty or when an install fails.
if [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e '^lock$' -e '^partial$' || true)" ]; then
  "${SUDO[@]}" apt-get update
fi

echo "install-deps: installing ${missing[*]}"
if ! apt_install "${missing[@]}"; then
  "${SUDO[@]}" apt-get update
  apt_install "${missing[@]}"
fi
