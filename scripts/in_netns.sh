#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs a command (the test suite) in a network namespace of its own when it can: the tests bind fixed
# UDP ports, so two runs on one machine, or a run beside any program on one of those ports, would
# meet there. The namespace has a loopback interface and IPv4 and IPv6 multicast routes, so that the
# multicast tests run rather than skip; nothing in it reaches the outside. Named namespaces that tests create with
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

# IPv4 multicast loops back over lo once it has a route; IPv6 multicast does not, so a veth pair
# (its peer end up, addresses usable at once) carries the IPv6 groups as a network card would.
# shellcheck disable=SC2016
exec unshare -n bash -c '
  set -e
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo
  if [ -e /proc/sys/net/ipv6/conf/default/accept_dad ]; then
    echo 0 >/proc/sys/net/ipv6/conf/default/accept_dad
    ip link add qxmc0 type veth peer name qxmc1
    ip link set qxmc1 up
    ip link set qxmc0 up
    ip -6 route add multicast ff00::/8 dev qxmc0 table local
  fi
  exec "$@"
' in_netns "$@"
