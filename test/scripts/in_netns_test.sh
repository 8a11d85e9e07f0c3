#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# scripts/in_netns.sh: the command's exit status comes back either way; as root the command gets a
# network namespace of its own, where a UDP port held outside is free and multicast is routed over
# loopback, while with QUORIX_TEST_NETNS=0 it shares the machine's and finds the port taken.
# Exit 77 (skipped) when the namespace cannot be made here.
set -uo pipefail
in_netns="$1"
work=$(mktemp -d)
holder=""
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

for mode in 1 0; do
  QUORIX_TEST_NETNS=$mode bash "$in_netns" sh -c 'exit 3' 2>/dev/null
  status=$?
  [ "$status" -eq 3 ] || fail "QUORIX_TEST_NETNS=$mode: exit status $status, the command's was 3"
done

# Not root: the plain run, with a line that says so (where an unprivileged user can read the script).
as_nobody=(setpriv --reuid 65534 --regid 65534 --clear-groups)
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && "${as_nobody[@]}" test -r "$in_netns"; then
  "${as_nobody[@]}" bash "$in_netns" sh -c 'exit 3' 2>"$work/err"
  status=$?
  [ "$status" -eq 3 ] || fail "not root: exit status $status, the command's was 3: $(cat "$work/err")"
  grep -q "running in the machine's network namespace" "$work/err" || fail "not root: no word of the plain run"
fi

if [ "$(id -u)" -ne 0 ] || ! unshare -n true 2>/dev/null || ! command -v python3 >/dev/null; then
  echo "needs root, unshare and python3: namespace not checked"
  exit 77
fi

# Holds a port the kernel picks, in this namespace, until killed.
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
time.sleep(300)' "$work/port" &
holder=$!
for _ in $(seq 1 500); do
  [ -s "$work/port" ] && break
  sleep 0.01
done
port=$(cat "$work/port") || fail "the port holder did not start"

bind='import socket, sys; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).bind(("127.0.0.1", int(sys.argv[1])))'
QUORIX_TEST_NETNS=0 bash "$in_netns" python3 -c "$bind" "$port" 2>/dev/null &&
  fail "port $port bound beside its holder without a namespace: the check proves nothing"
bash "$in_netns" python3 -c "$bind" "$port" || fail "port $port, held outside, is taken inside the namespace"

# A group datagram sent by the routing table (as the library sends) comes back to a member socket,
# for IPv4 and, where the kernel has it, IPv6.
multicast='
import socket, struct, sys
family, group = (socket.AF_INET, "239.7.7.7") if sys.argv[1] == "4" else (socket.AF_INET6, "ff01::1:5e1")
rx = socket.socket(family, socket.SOCK_DGRAM)
rx.bind(("", 29998))
g = socket.inet_pton(family, group)
if family == socket.AF_INET:
    rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, g + socket.inet_aton("0.0.0.0"))
else:
    rx.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, g + struct.pack("@I", 0))
rx.settimeout(5)
socket.socket(family, socket.SOCK_DGRAM).sendto(b"x", (group, 29998))
assert rx.recv(16) == b"x"'
bash "$in_netns" python3 -c "$multicast" 4 || fail "IPv4 multicast does not work inside the namespace"
if [ -e /proc/net/if_inet6 ]; then
  bash "$in_netns" python3 -c "$multicast" 6 || fail "IPv6 multicast does not work inside the namespace"
fi
echo "in_netns: status, port isolation and multicast as expected"
