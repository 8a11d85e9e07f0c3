#!/usr/bin/env bash
# Installs what the build needs (on Debian), then builds and tests three configurations:
# with crypto and warnings as errors, without crypto, and with address/undefined sanitizers.
set -euo pipefail

# Debian packages the build and the tests need; add new ones here.
PACKAGES=(
  cmake
  g++
  make
  pkg-config
  git
  libgtest-dev
  libgmock-dev
  libssl-dev
)

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="$(nproc)"

install_missing() {
  local missing=()
  local pkg
  for pkg in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ "${#missing[@]}" -eq 0 ] && return 0

  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "missing packages ${missing[*]} and not root; install them first" >&2
      exit 1
    fi
  fi
  echo "installing: ${missing[*]}"
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

# name, then cmake options; every option that differs between configurations is given explicitly so
# that a reused build dir cannot keep a stale cached value.
run_config() {
  local name="$1"
  shift
  local dir="$root/build/ci-$name"
  echo "=== $name ==="
  cmake -S "$root" -B "$dir" -DQUORIX_BUILD_TESTS=ON "$@"
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs")
}

if command -v dpkg-query >/dev/null 2>&1; then
  install_missing
fi

run_config default -DQUORIX_CRYPTO=ON -DQUORIX_WERROR=ON
run_config nocrypto -DQUORIX_CRYPTO=OFF -DQUORIX_WERROR=OFF
run_config sanitize -DQUORIX_CRYPTO=ON -DQUORIX_WERROR=OFF -DQUORIX_SANITIZE="address;undefined" -DCMAKE_BUILD_TYPE=Debug

echo "all configurations passed"
