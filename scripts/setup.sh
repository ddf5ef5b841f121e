#!/usr/bin/env bash
# Installs the Debian packages the build (and, with --tests, the tests) need.
# Installs nothing when everything is present.
set -euo pipefail

BUILD_PKGS=(g++ cmake ninja-build ccache pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6opengl6-dev qt6-image-formats-plugins
  libgl-dev libglu1-mesa-dev libegl-dev libepoxy-dev libgl1-mesa-dri
  libeccodes-dev libeccodes-tools libcurl4-gnutls-dev libshp-dev libpolyclipping-dev
  libtiff-dev libzip-dev zipcmp zipmerge ziptool liblzma-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev fonts-liberation2
  libmagics++-data)
TEST_PKGS=(xvfb xauth x11-xserver-utils mesa-utils imagemagick python3 python3-pyftpdlib curl openssl locales
  clang libclang-rt-14-dev desktop-file-utils shared-mime-info)

pkgs=("${BUILD_PKGS[@]}")
if [[ "${1:-}" == "--tests" ]]; then pkgs+=("${TEST_PKGS[@]}"); fi
# npm fetches the US counties (below); Debian's npm when there is none.
if ! command -v npm >/dev/null; then pkgs+=(npm); fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi

# The tests check number handling under a locale with a decimal comma: generate one (about 1 s)
# when the system has none. Nothing else depends on it.
if [[ "${1:-}" == "--tests" ]] && command -v localedef >/dev/null && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "Could not generate de_DE.UTF-8; the locale test will be skipped"
fi

# US counties for the base layers: npm's us-atlas, pinned, without install scripts, in build/npm/.
NPM_DIR="$(cd "$(dirname "$0")/.." && pwd)/build/npm"
if [[ ! -f "$NPM_DIR/node_modules/us-atlas/counties-10m.json" ]]; then
  mkdir -p "$NPM_DIR"
  npm install --prefix "$NPM_DIR" --ignore-scripts --no-audit --no-fund --no-save us-atlas@3.0.1
fi
