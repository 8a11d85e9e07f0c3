#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs what the build needs (on Debian), then builds and tests four configurations: with crypto
# and warnings as errors, without crypto, with address/undefined sanitizers, with the thread sanitizer.
#
# Settings (environment): QUORIX_TEST_JOBS caps the parallel jobs of the builds and of ctest (default:
# the number of processors); QUORIX_TEST_NETNS=0 runs ctest in the machine's network namespace even as
# root (by default root runs it in a private one, see in_netns.sh); QUORIX_TEST_CONFIGS names the
# configurations to run (default: "default nocrypto sanitize thread"; clang-tidy and the API
# reference go with "default").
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
  clang-format
  doxygen
  clang-tidy
  # independent peers of the interop checks
  ffmpeg
  tshark
  gstreamer1.0-tools
  gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad
  python3
  python3-gi
  gir1.2-gstreamer-1.0
  gir1.2-gst-plugins-base-1.0
  # libsrtp2 is the SRTP peer of the interop checks only; the library does not link it
  libsrtp2-dev
  # the RFC 8888 peer: Pion's interceptor, built offline in GOPATH mode
  golang-go
  golang-github-pion-interceptor-dev
  # the DTLS peer of the interop checks, and the certificate GStreamer's DTLS elements present
  openssl
  # the lossy link between network namespaces
  nftables
  iproute2
  # the TCP flow beside congestion-controlled quorix flows on the emulated link
  iperf3
  # the Python module and its tests (python3-pybind11 does not pull in the headers)
  python3-pybind11
  python3-dev
  python3-pytest
  python3-numpy
)

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${QUORIX_TEST_JOBS:-$(nproc)}"
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "QUORIX_TEST_JOBS must be a positive whole number, not '$jobs'" >&2
  exit 2
fi
configs="${QUORIX_TEST_CONFIGS:-default nocrypto sanitize thread}"
for c in $configs; do
  case "$c" in
  default | nocrypto | sanitize | thread) ;;
  *)
    echo "QUORIX_TEST_CONFIGS: unknown configuration '$c' (default, nocrypto, sanitize, thread)" >&2
    exit 2
    ;;
  esac
done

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
  # tshark's package otherwise stops to ask whether non-root users may capture.
  echo 'wireshark-common wireshark-common/install-setuid boolean false' | "${sudo[@]}" debconf-set-selections
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
}

selected() {
  [[ " $configs " == *" $1 "* ]]
}

# name, then cmake options; every option that differs between configurations is given explicitly so
# that a reused build dir cannot keep a stale cached value.
run_config() {
  local name="$1"
  local ctest_args="$2"
  shift 2
  local dir="$root/build/ci-$name"
  echo "=== $name ==="
  cmake -S "$root" -B "$dir" -DQUORIX_BUILD_TESTS=ON "$@"
  cmake --build "$dir" -j"$jobs"
  # A test that fails is run once more before the configuration fails: the interop peers and the
  # lossy links run real processes side by side on a shared machine, and a starved receiver can drop
  # a datagram there. A test that fails twice fails the run; the first failure stays in the log.
  # Each configuration's tests get a network namespace of their own (as root), so they never meet
  # another run's on the fixed test ports.
  # shellcheck disable=SC2086
  (cd "$dir" && bash "$root/scripts/in_netns.sh" ctest --output-on-failure -j"$jobs" --repeat until-pass:2 $ctest_args)
}

if command -v dpkg-query >/dev/null 2>&1; then
  install_missing
fi

# Layering is part of the build too: no file below the transport (formats, frame queue, RTCP, SRTP,
# ZRTP, loss recovery, RTX, SDP) includes a transport header; see docs/ARCHITECTURE.md.
echo "=== layers ==="
python3 "$root/scripts/check_layers.py" "$root"

# Formatting is part of the build: a drift from .clang-format fails CI. The version is pinned because
# clang-format's output differs between releases.
CLANG_FORMAT_VERSION=14
check_format() {
  echo "=== format ==="
  local version
  version="$(clang-format --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')"
  if [ "$version" != "$CLANG_FORMAT_VERSION" ]; then
    echo "clang-format $CLANG_FORMAT_VERSION needed, found ${version:-none}" >&2
    exit 1
  fi
  (cd "$root" && git ls-files -z '*.cc' '*.hh' '*.c' '*.h' | xargs -0 clang-format --dry-run --Werror)
}
check_format

# Static analysis of the library sources with the checks .clang-tidy lists and justifies; same
# version pin as clang-format, whose releases it follows.
check_tidy() {
  echo "=== clang-tidy ==="
  local version
  version="$(clang-tidy --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')"
  if [ "$version" != "$CLANG_FORMAT_VERSION" ]; then
    echo "clang-tidy $CLANG_FORMAT_VERSION needed, found ${version:-none}" >&2
    exit 1
  fi
  (cd "$root" && git ls-files -z 'src/*.cc' | xargs -0 run-clang-tidy -p "$1" -j "$jobs" -quiet >"$1/clang-tidy.log" 2>&1) || {
    grep -E 'error:|warning:' "$1/clang-tidy.log" | sort -u >&2
    echo "clang-tidy found problems (full log: $1/clang-tidy.log)" >&2
    exit 1
  }
}

# The interop checks exercise the wire, which the crypto switch does not change: they run with crypto
# and under the sanitizers (real peers are the most varied input the receive path gets).
# The lossy-link tests stream for 20 s each; the wire and the reassembly they check do not change with
# the configuration, so they run once (the soak and the fault tests run everywhere).
# Each configuration's ctest also runs the Python module's pytest suite (label python; skipped with a
# message where pybind11 is missing, and under the thread sanitizer).
if selected default; then
  run_config default "" -DQUORIX_CRYPTO=ON -DQUORIX_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  check_tidy "$root/build/ci-default"
  # The API reference: an undocumented public name or a broken reference fails the build.
  echo "=== docs ==="
  cmake --build "$root/build/ci-default" --target docs
fi
if selected nocrypto; then
  run_config nocrypto "-LE interop|lossy" -DQUORIX_CRYPTO=OFF -DQUORIX_WERROR=OFF
fi
if selected sanitize; then
  run_config sanitize "-LE lossy" -DQUORIX_CRYPTO=ON -DQUORIX_WERROR=OFF -DQUORIX_SANITIZE="address;undefined" -DCMAKE_BUILD_TYPE=Debug
fi
# Every component has threads of its own; the thread sanitizer fails a test on any data race.
if selected thread; then
  run_config thread "-LE interop|lossy" -DQUORIX_CRYPTO=ON -DQUORIX_WERROR=OFF -DQUORIX_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi

echo "configurations passed: $configs"
