#!/usr/bin/env bash
# Installs every Debian package orvex needs to build, test and benchmark.
# Idempotent: when everything is present it prints nothing and does nothing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make git
  nlohmann-json3-dev libsimdjson-dev libre2-dev libicu-dev libssl-dev
  libcurl4-openssl-dev libcpp-httplib-dev libhiredis-dev nettle-dev
  libsqlite3-dev libpq-dev
  redis-server redis-tools postgresql
  libgtest-dev libgmock-dev libbenchmark-dev
  hyperfine wrk sqlite3 time jq curl
  clang-16 libclang-rt-16-dev llvm-16
  chromium
  dpkg-dev file lintian groff-base zsh
  # systemd-analyze checks the package's units
  systemd
  # the API descriptions' test validates recorded replies against them
  python3 python3-jsonschema python3-yaml
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "bootstrap: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
