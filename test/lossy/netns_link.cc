// SPDX-License-Identifier: BSD-2-Clause
#include "netns_link.hh"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace lossy {

namespace {

// Both addresses are fixed because the constructor uses each twice: to create a veth end, and in
// the other side's permanent neighbour entry. The two uses must agree, since no ARP runs to
// correct a mismatch.
const std::string TX_MAC = "02:71:78:00:00:01";
const std::string RX_MAC = "02:71:78:00:00:02";

// Shared by netns_link and netns_loopback. It is atomic so that objects built on different threads
// still draw different numbers.
std::atomic<unsigned> instances{0};

// Inside both namespaces, never used by the tests' own sockets.
constexpr uint16_t PROBE_PORT = 27299;

sockaddr_in ipv4(const char *address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// Restores the thread's namespace when it leaves scope.
class netns_guard {
public:
    // A network namespace belongs to a thread, not to the process, hence thread-self: the
    // descriptor records where the calling thread stands now, so the guard must be built before
    // any setns.
    netns_guard() : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {}
    ~netns_guard()
    {
        if (home_ >= 0) {
            ::setns(home_, CLONE_NEWNET);
            ::close(home_);
        }
    }
    bool ok() const { return home_ >= 0; }

private:
    int home_;
};

// True only when the shell ran and the command exited with 0. Output is discarded, so callers
// supply their own error text.
bool quiet_sh(const std::string &command)
{
    std::string quiet = command + " >/dev/null 2>&1";
    return std::system(quiet.c_str()) == 0;
}

// Returns whatever the command printed, with stderr mixed in. The exit status is not reported: a
// failing command yields its error message as text, and an empty string comes back if the pipe
// could not be opened.
std::string captured(const std::string &command)
{
    std::string out;
    FILE *p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    ::pclose(p);
    return out;
}

// Moves only the calling thread, for the duration of fn. Sockets keep the namespace they were
// created in, and threads started by fn inherit it, so both go on working there after the return.
// True means that fn ran, not that what it did succeeded.
bool run_in_netns(const std::string &name, const std::function<void()> &fn)
{
    netns_guard home;
    std::string path = "/run/netns/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The way home is checked before entering, so the thread never switches without a descriptor
    // to return by.
    if (!home.ok() || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    fn();
    return true;
}

// Builds the command for a token bucket on the device's outgoing side. One kbit/s is 125 bytes a
// second, so 20000 kbit/s gives a burst of 25000 bytes, while 3000 would give 3750 and is raised
// to 16000. Using replace lets a later call change the rate.
std::string tbf(const std::string &netns, const std::string &dev, unsigned rate_kbit, unsigned latency_ms)
{
    // 10 ms of the rate, and at least a dozen full datagrams so low rates still pass them.
    const unsigned burst = std::max(rate_kbit * 125 / 100, 16000u);
    return "ip netns exec " + netns + " tc qdisc replace dev " + dev + " root tbf rate " + std::to_string(rate_kbit) +
           "kbit burst " + std::to_string(burst) + " latency " + std::to_string(latency_ms) + "ms";
}

// Reads the decimal number right after the first occurrence of word, stopping at the first
// non-digit: "dropped 12, overlimits" with "dropped " gives 12. Text without the word gives 0, the
// same as a real count of zero.
unsigned long long number_after(const std::string &text, const std::string &word)
{
    const size_t at = text.find(word);
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + word.size(), nullptr, 10);
}

} // namespace

bool netns_link::sh(const std::string &command)
{
    return quiet_sh(command);
}

netns_link::netns_link()
{
    // Unique per process and instance, so parallel tests and concurrent runs never meet.
    std::string stem = "qxrobust-" + std::to_string(::getpid()) + "-" + std::to_string(instances++);
    // Set before any early return, because the destructor deletes both names however far the
    // constructor got.
    name_[TX] = stem + "-tx";
    name_[RX] = stem + "-rx";
    if (::geteuid() != 0) {
        error_ = "needs root to create network namespaces";
        return;
    }
    if (!sh("ip netns add " + name_[TX]) || !sh("ip netns add " + name_[RX])) {
        error_ = "network namespaces refused here (ip netns add failed)";
        return;
    }
    // Prefixes that run a command inside one side. The device names can stay the same for every
    // instance since each veth end is created directly in its own namespace. The chain below stops
    // at the first command that fails.
    const std::string tx = "ip netns exec " + name_[TX] + " ", rx = "ip netns exec " + name_[RX] + " ";
    // Only the test's datagrams cross the link: no IPv6 (neighbour discovery, MLD) and fixed neighbours
    // (no ARP), so what a shaper or filter counts is the test's traffic alone.
    ok_ = sh("ip link add qxr-tx netns " + name_[TX] + " address " + TX_MAC + " type veth peer name qxr-rx netns " +
             name_[RX] + " address " + RX_MAC) &&
          sh(tx + "sysctl -qw net.ipv6.conf.qxr-tx.disable_ipv6=1") &&
          sh(rx + "sysctl -qw net.ipv6.conf.qxr-rx.disable_ipv6=1") &&
          sh(tx + "ip addr add " + address(TX) + "/30 dev qxr-tx") &&
          sh(rx + "ip addr add " + address(RX) + "/30 dev qxr-rx") &&
          sh(tx + "ip neigh replace " + address(RX) + " lladdr " + RX_MAC + " dev qxr-tx nud permanent") &&
          sh(rx + "ip neigh replace " + address(TX) + " lladdr " + TX_MAC + " dev qxr-rx nud permanent") &&
          sh(tx + "ip link set qxr-tx up") && sh(rx + "ip link set qxr-rx up") && sh(tx + "ip link set lo up") &&
          sh(rx + "ip link set lo up");
    // The probes run only on a configured pair, and in both directions.
    if (!ok_)
        error_ = "could not set up the veth pair between the namespaces";
    else if (!(ok_ = carries(TX, RX) && carries(RX, TX)))
        error_ = "the veth pair carried no datagram within 5 s";
}

// A veth end drops what is sent before the kernel has activated it (which it may defer under load)
// and before the peer's address is resolved: the first frames of a run would be lost that way, a
// loss no receiver can ask for since it never saw their sequence numbers. So a datagram is sent
// until one arrives.
bool netns_link::carries(side from, side to)
{
    // Each socket is created inside its side's namespace and stays bound to it, so the bind, send
    // and poll below work from the caller's own namespace.
    int rx = -1, tx = -1;
    bool made = in(to, [&] { rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }) &&
                in(from, [&] { tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    const sockaddr_in at = ipv4(address(to), PROBE_PORT);
    bool arrived = false;
    if (made && rx >= 0 && tx >= 0 && ::bind(rx, reinterpret_cast<const sockaddr *>(&at), sizeof(at)) == 0) {
        // Up to 500 tries with a wait of at most 10 ms each: the 5 s named in the constructor's
        // error.
        for (int i = 0; i < 500 && !arrived; ++i) {
            const char probe = 'p';
            (void)::sendto(tx, &probe, 1, 0, reinterpret_cast<const sockaddr *>(&at), sizeof(at));
            pollfd p{rx, POLLIN, 0};
            arrived = ::poll(&p, 1, 10) == 1;
        }
    }
    if (rx >= 0)
        ::close(rx);
    if (tx >= 0)
        ::close(tx);
    return arrived;
}

netns_link::~netns_link()
{
    // Removing the namespaces removes the veth pair with them.
    sh("ip netns del " + name_[TX]);
    sh("ip netns del " + name_[RX]);
}

// The ruleset goes through a file, so its braces and newlines never meet the shell. The path
// contains the unique namespace name, which keeps parallel tests apart.
bool netns_link::nft(side s, const std::string &ruleset)
{
    std::string path = "/tmp/" + name_[s] + ".nft";
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        return false;
    std::fputs(ruleset.c_str(), f);
    std::fclose(f);
    bool loaded = sh("ip netns exec " + name_[s] + " nft -f " + path);
    std::remove(path.c_str());
    return loaded;
}

bool netns_link::in(side s, const std::function<void()> &fn)
{
    return run_in_netns(name_[s], fn);
}

// Limits what side s sends; the opposite direction needs its own call.
bool netns_link::shape(side s, unsigned rate_kbit, unsigned latency_ms)
{
    return sh(tbf(name_[s], device(s), rate_kbit, latency_ms));
}

std::string netns_link::tc_stats(side s)
{
    return captured("ip netns exec " + name_[s] + " tc -s qdisc show dev " + device(s));
}

std::string netns_link::nft_counters(side s)
{
    return captured("ip netns exec " + name_[s] + " nft list ruleset");
}

netns_loopback::netns_loopback() : name_("qxloop-" + std::to_string(::getpid()) + "-" + std::to_string(instances++))
{
    if (::geteuid() != 0) {
        error_ = "needs root to create network namespaces";
        return;
    }
    if (!quiet_sh("ip netns add " + name_)) {
        error_ = "network namespaces refused here (ip netns add failed)";
        return;
    }
    ok_ = quiet_sh("ip netns exec " + name_ + " ip link set lo up");
    if (!ok_)
        error_ = "could not bring up the namespace's loopback";
}

netns_loopback::~netns_loopback()
{
    quiet_sh("ip netns del " + name_);
}

bool netns_loopback::in(const std::function<void()> &fn)
{
    return run_in_netns(name_, fn);
}

bool netns_loopback::shape(unsigned rate_kbit, unsigned latency_ms)
{
    return quiet_sh(tbf(name_, "lo", rate_kbit, latency_ms));
}

std::string netns_loopback::tc_stats()
{
    return captured("ip netns exec " + name_ + " tc -s qdisc show dev lo");
}

unsigned long long tc_dropped(const std::string &tc_stats)
{
    return number_after(tc_stats, "dropped ");
}

// Finds a count only in rulesets with a counter statement, such as those from
// nft_counted_drop_rules; the other builders here add none, so their listings give 0.
unsigned long long nft_counted(const std::string &ruleset)
{
    return number_after(ruleset, "counter packets ");
}

namespace {

// The rule hooks input, so it must be loaded in the namespace that receives the datagrams. The
// port test stands before match, so only datagrams to those ports advance a numgen. Nothing is
// flushed: loading a second table into the same namespace adds its rule to the first.
std::string drop_table(const std::string &ports, const std::string &match)
{
    return "table inet qxlossy {\n"
           "  chain input {\n"
           "    type filter hook input priority 0; policy accept;\n"
           "    udp dport " +
           ports + " " + match +
           " drop\n"
           "  }\n"
           "}\n";
}

} // namespace

std::string nft_drop_rules(const std::string &kind, unsigned port)
{
    // The inc generator counts 0 to 99 and starts over, so values 0 to 9 drop ten matching
    // datagrams in a row out of each hundred. Any kind other than "burst" gets the independent 5 %
    // loss.
    std::string match = kind == "burst" ? "numgen inc mod 100 < 10" : "numgen random mod 100 < 5";
    return drop_table(std::to_string(port), match);
}

std::string nft_counted_drop_rules(unsigned percent, unsigned port)
{
    // The counter follows the match, so it counts the dropped datagrams, not all that arrived.
    return drop_table(std::to_string(port), "numgen random mod 100 < " + std::to_string(percent) + " counter");
}

// Ports are joined into an nftables set: 27230 and 27231 become "{ 27230, 27231 }". One rule
// covers them all, with a separate draw for each datagram.
std::string nft_random_drop_rules(unsigned percent, const std::vector<unsigned> &ports)
{
    std::string set = "{ ";
    for (size_t i = 0; i < ports.size(); ++i)
        set += (i ? ", " : "") + std::to_string(ports[i]);
    return drop_table(set + " }", "numgen random mod 100 < " + std::to_string(percent));
}

} // namespace lossy
