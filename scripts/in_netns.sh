#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs a command (the test suite) in a network namespace of its own when it can: the tests bind fixed
# UDP ports, so two runs on one machine, or a run beside any program on one of those ports, would
# meet there. The namespace has only a loopback interface, with IPv4 and IPv6 multicast routed over
# it so that the multicast tests run rather than skip. Named namespaces that tests create with
# `ip netns add` work from inside it.
#
# Needs root, unshare and ip; without them the command runs in the machine's own namespace, as does
# QUORIX_TEST_NETNS=0.
#
#   bash scripts/in_netns.sh ctest --output-on-failure -j4
set -euo pipefail

if [ "$#" -eq 0 ]; then
  echo "usage: $0 <command> [arguments]" >&2
  exit 2
fi

can_unshare() {
  [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null
}

if [ "${QUORIX_TEST_NETNS:-1}" = 0 ]; then
  exec "$@"
fi
if ! can_unshare; then
  echo "in_netns: running in the machine's network namespace (a private one needs root, unshare and" \
    "ip); fixed test ports may meet other programs" >&2
  exec "$@"
fi

# shellcheck disable=SC2016
exec unshare -n bash -c '
  set -e
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo
  # IPv6 may be off in the namespace; the IPv6 tests then skip as on such a machine.
  ip -6 route add multicast ff00::/8 dev lo table local 2>/dev/null || true
  exec "$@"
' in_netns "$@"
