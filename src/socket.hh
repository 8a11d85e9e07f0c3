// SPDX-License-Identifier: BSD-2-Clause
#pragma once

#include "buffers.hh"
#include "datagram_sender.hh"

#include <quorix/util.hh>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace quorix {

struct socket_packet_handler {
    void *arg = nullptr;
    packet_handler_vec handler = nullptr;
};

// datagram_sender is its only base, so a socket and its sender have one address: the ZRTP engine
// tells streams apart by it.
class socket final : public datagram_sender {
public:
    explicit socket(int rce_flags);
    ~socket() override;

    socket(const socket &) = delete;
    socket &operator=(const socket &) = delete;

    rtp_error_t init(short family, int type, int protocol);
    rtp_error_t setsockopt(int level, int optname, const void *optval, socklen_t optlen);

    rtp_error_t bind(short family, unsigned int host, short port);
    rtp_error_t bind(sockaddr_in &address);
    rtp_error_t bind_ip6(sockaddr_in6 &address);

    static sockaddr_in create_sockaddr(short family, unsigned int host, short port);
    static sockaddr_in create_sockaddr(short family, const std::string &host, short port);
    static sockaddr_in6 create_ip6_sockaddr(const std::string &host, short port);
    static sockaddr_in6 create_ip6_sockaddr_any(short port);
    static std::string sockaddr_to_string(const sockaddr_in &addr);
    static std::string sockaddr_ip6_to_string(const sockaddr_in6 &addr6);
    static bool is_multicast(sockaddr_in &addr);
    static bool is_multicast(sockaddr_in6 &addr6);
    static int check_family(const std::string &address);
    std::string destination_text(const sockaddr_in &addr, const sockaddr_in6 &addr6) const override
    {
        return ipv6_ ? sockaddr_ip6_to_string(addr6) : sockaddr_to_string(addr);
    }

    rtp_error_t install_handler(std::shared_ptr<std::atomic<uint32_t>> local_ssrc, void *arg,
                                packet_handler_vec handler);
    rtp_error_t remove_handler(const std::shared_ptr<std::atomic<uint32_t>> &local_ssrc);

    rtp_error_t sendto(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *buf, size_t len, int flags) override;
    rtp_error_t sendto(sockaddr_in &addr, sockaddr_in6 &addr6, uint8_t *buf, size_t len, int flags, int *bytes_sent);
    rtp_error_t sendto(uint32_t ssrc, sockaddr_in &addr, sockaddr_in6 &addr6, buf_vec &packet, int flags) override;
    rtp_error_t sendto(uint32_t ssrc, sockaddr_in &addr, sockaddr_in6 &addr6, buf_vec &packet, int flags,
                       int *bytes_sent);
    rtp_error_t sendto(uint32_t ssrc, sockaddr_in &addr, sockaddr_in6 &addr6, pkt_vec &packets, int flags);
    rtp_error_t sendto(uint32_t ssrc, sockaddr_in &addr, sockaddr_in6 &addr6, pkt_vec &packets, int flags,
                       int *bytes_sent);
    rtp_error_t sendto(uint32_t ssrc, sockaddr_in &addr, sockaddr_in6 &addr6, pkt_vec &packets, int flags,
                       int *bytes_sent, send_coalescing coalescing) override;

    rtp_error_t recv(uint8_t *buf, size_t len, int flags);
    rtp_error_t recv(uint8_t *buf, size_t len, int flags, int *bytes_read);

    rtp_error_t recvfrom(uint8_t *buf, size_t len, int flags, sockaddr_in *sender, sockaddr_in6 *sender6,
                         int *bytes_read);
    rtp_error_t recvfrom(uint8_t *buf, size_t len, int flags, int *bytes_read);
    rtp_error_t recvfrom(uint8_t *buf, size_t len, int flags, sockaddr_in *sender);
    rtp_error_t recvfrom(uint8_t *buf, size_t len, int flags);

    // Coalesced reads (UDP GRO): asked for when reception starts and on while no stream of the socket
    // has turned them off (streams are known by their SSRC cell; remove_handler forgets a leaving
    // stream's choice). A kernel that refuses leaves them off for good.
    bool request_udp_gro();
    void set_udp_gro(const std::shared_ptr<std::atomic<uint32_t>> &stream, bool on);
    bool udp_gro_wanted(const std::shared_ptr<std::atomic<uint32_t>> &stream);
    // Leaves them off for good, e.g. when the receiver has no memory to split them.
    void refuse_udp_gro();
    // Whether reads may come coalesced now.
    bool udp_gro_on() const { return gro_on_; }

    socket_t &get_raw_socket() { return socket_; }
    std::string get_socket_path_string() const { return "Not implemented"; }
    bool is_ipv6() const { return ipv6_; }
    int get_rce_flags() const { return rce_flags_; }
    // Batching is switched on for the whole socket once any stream on it asks for it.
    void enable_flags(int rce_flags) { rce_flags_.fetch_or(rce_flags); }

    // Every sendmmsg of this socket goes through this function, so a test can count batches or inject
    // failures without a timing-dependent look at the wire. Null restores the system call.
    typedef int (*sendmmsg_function)(int fd, mmsghdr *msgs, unsigned int count, int flags);
    void set_sendmmsg_function(sendmmsg_function fn) { sendmmsg_ = fn ? fn : ::sendmmsg; }
    // The one query that tells whether the kernel knows UDP segmentation offload; same purpose.
    typedef int (*getsockopt_function)(int fd, int level, int optname, void *optval, socklen_t *optlen);
    void set_getsockopt_function(getsockopt_function fn) { getsockopt_ = fn ? fn : ::getsockopt; }

    // UDP segmentation offload of batched sends is on unless a stream of this socket turned it off;
    // the stream is known by its SSRC cell, and remove_handler forgets its choice with its handlers.
    void set_udp_gso(const std::shared_ptr<std::atomic<uint32_t>> &stream, bool on);
    bool udp_gso_wanted(const std::shared_ptr<std::atomic<uint32_t>> &stream);
    // On, batching, and not refused by the kernel.
    bool udp_gso_active() const;

private:
    template <class Address> rtp_error_t bind_address(Address &local, const char *func);
    rtp_error_t run_send_handlers(uint32_t ssrc, buf_vec &packet);
    rtp_error_t __sendto(sockaddr_in &addr, sockaddr_in6 &addr6, bool ipv6, uint8_t *buf, size_t len, int flags,
                         int *bytes_sent);
    rtp_error_t __sendtov(sockaddr_in &addr, sockaddr_in6 &addr6, bool ipv6, buf_vec &buffers, int flags,
                          int *bytes_sent);
    rtp_error_t __sendtov(sockaddr_in &addr, sockaddr_in6 &addr6, bool ipv6, pkt_vec &buffers, int flags,
                          int *bytes_sent, bool coalesce);
    bool gso_usable();
    bool refuse_gso(int error, bool always);
    rtp_error_t __recv(uint8_t *buf, size_t len, int flags, int *bytes_read);
    rtp_error_t __recvfrom(uint8_t *buf, size_t len, int flags, sockaddr_in *sender, int *bytes_read);
    rtp_error_t __recvfrom_ip6(uint8_t *buf, size_t len, int flags, sockaddr_in6 *sender6, int *bytes_read);
    rtp_error_t receive_from(uint8_t *buf, size_t len, int flags, sockaddr *sender, socklen_t addr_len,
                             int *bytes_read);

    socket_t socket_;
    sockaddr_in local_address_;
    sockaddr_in6 local_ip6_address_;
    bool ipv6_;
    std::atomic<int> rce_flags_;
    std::mutex handlers_mutex_;
    std::mutex conf_mutex_;
    std::multimap<std::shared_ptr<std::atomic<uint32_t>>, socket_packet_handler> vec_handlers_;
    std::atomic<uint64_t> sent_packets_; // statistics: counted from several sending threads
    std::atomic<uint64_t> received_packets_;
    // Guarded by conf_mutex_, but gro_on_, which the receiver reads on every batch.
    void apply_udp_gro();
    std::set<std::shared_ptr<std::atomic<uint32_t>>> gro_opt_outs_;
    bool gro_requested_ = false;
    bool gro_refused_ = false;
    std::atomic<bool> gro_on_{false};
    mmsghdr header_;
    iovec chunks_[MAX_BUFFER_COUNT];
    // Descriptor 0 before init is a placeholder, not ours to close.
    bool opened_;
    sendmmsg_function sendmmsg_;
    getsockopt_function getsockopt_;

    // Streams that turned segmentation offload off (under handlers_mutex_), and its state.
    std::set<std::shared_ptr<std::atomic<uint32_t>>> gso_opt_outs_;
    std::atomic<bool> gso_wanted_;
    enum gso_support { GSO_UNKNOWN, GSO_SUPPORTED, GSO_REFUSED };
    std::atomic<int> gso_support_;
};

} // namespace quorix
