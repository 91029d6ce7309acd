#!/usr/bin/env bash
# Installs what building, running and testing need on Debian 12 (run as root). Safe to run again.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  build-essential cmake pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libcurl4-openssl-dev libssl-dev libbrotli-dev libidn2-dev
  nlohmann-json3-dev libboost1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev libxtst-dev
  xvfb xauth dbus dbus-x11 at-spi2-core
  python3 curl ca-certificates openssl
  nodejs npm chromium
  fonts-dejavu-core
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from elsewhere on the machine; only install Debian's when absent
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
filtered=()
for p in "${missing[@]}"; do [ -n "$p" ] && filtered+=("$p"); done
if [ ${#filtered[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${filtered[@]}"
fi

# The UI toolchain (vite 8, vitest 4) needs Node.js 20.19 or later.
if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)'; then
  echo "setup: Node.js 20.19 or later is needed to build the web UI (found $(node --version))." >&2
  exit 1
fi

if [ -f "$here/ui/package.json" ]; then
  (cd "$here/ui" && if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi)
fi
