// SPDX-License-Identifier: BSD-2-Clause
#include "netns_link.hh"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace lossy {

namespace {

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

} // namespace

bool netns_link::sh(const std::string &command)
{
    std::string quiet = command + " >/dev/null 2>&1";
    return std::system(quiet.c_str()) == 0;
}

netns_link::netns_link()
{
    // Unique per process and instance, so parallel tests and concurrent runs never meet.
    std::string stem = "qxrobust-" + std::to_string(::getpid()) + "-" + std::to_string(instances++);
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
    const std::string tx = "ip netns exec " + name_[TX] + " ", rx = "ip netns exec " + name_[RX] + " ";
    ok_ = sh("ip link add qxr-tx netns " + name_[TX] + " type veth peer name qxr-rx netns " + name_[RX]) &&
          sh(tx + "ip addr add " + address(TX) + "/30 dev qxr-tx") &&
          sh(rx + "ip addr add " + address(RX) + "/30 dev qxr-rx") && sh(tx + "ip link set qxr-tx up") &&
          sh(rx + "ip link set qxr-rx up") && sh(tx + "ip link set lo up") && sh(rx + "ip link set lo up");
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
    int rx = -1, tx = -1;
    bool made = in(to, [&] { rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }) &&
                in(from, [&] { tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    const sockaddr_in at = ipv4(address(to), PROBE_PORT);
    bool arrived = false;
    if (made && rx >= 0 && tx >= 0 && ::bind(rx, reinterpret_cast<const sockaddr *>(&at), sizeof(at)) == 0) {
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
    netns_guard home;
    std::string path = "/run/netns/" + name_[s];
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (!home.ok() || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    ::close(fd);
    fn();
    return true;
}

namespace {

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
    std::string match = kind == "burst" ? "numgen inc mod 100 < 10" : "numgen random mod 100 < 5";
    return drop_table(std::to_string(port), match);
}

std::string nft_random_drop_rules(unsigned percent, const std::vector<unsigned> &ports)
{
    std::string set = "{ ";
    for (size_t i = 0; i < ports.size(); ++i)
        set += (i ? ", " : "") + std::to_string(ports[i]);
    return drop_table(set + " }", "numgen random mod 100 < " + std::to_string(percent));
}

} // namespace lossy
