#!/usr/bin/env bash
# Installs every Debian package the project needs (idempotent, non-interactive),
# then configures and builds.
# Usage: scripts/setup.sh [build-dir [-DNAME=VALUE...] [target...]]
# CMake settings given override the defaults; without targets, everything is built.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
targets=()
for arg in "${@:2}"; do
  case "$arg" in
    -D*) cmake_args+=("$arg") ;;
    *) targets+=(--target "$arg") ;;
  esac
done

# libcurl on GnuTLS: libcurl's own dependencies load GnuTLS in either flavour,
# and the OpenSSL one also sets OpenSSL up on the first request, which left the
# window process about 0.6 MiB larger. (SHA-256 and the reference backend use
# OpenSSL's libraries directly.) libssh2's headers: see platform/http.cpp.
packages=(
  build-essential cmake pkg-config git
  libcurl4-gnutls-dev libssh2-1-dev nlohmann-json3-dev libarchive-dev libcpp-httplib-dev libssl-dev
  libgtest-dev libgmock-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev
  xvfb xauth x11-utils imagemagick
  lsof zstd curl procps ca-certificates
  iproute2 util-linux locales
  bindfs fuse3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The locale tests run the programs in a comma-decimal locale.
if ! locale -a 2>/dev/null | grep -qix 'es_ES\.utf-\?8'; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  echo "setup: generating the es_ES.UTF-8 locale"
  if grep -q '^# *es_ES\.UTF-8 UTF-8' /etc/locale.gen; then
    "${sudo_cmd[@]}" sed -i 's/^# *\(es_ES\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  elif ! grep -q '^es_ES\.UTF-8 UTF-8' /etc/locale.gen; then
    echo 'es_ES.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  fi
  "${sudo_cmd[@]}" locale-gen
fi

cmake -S "$here" -B "$build" "${cmake_args[@]}"
cmake --build "$build" -j "$(nproc)" "${targets[@]}"
