// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Owns the sockets of one context and makes streams on the same local port share one socket and
// its reception flow (RTP) or RTCP reader (RTCP).

#include "socket.hh"

#include <quorix/util.hh>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorix {

class reception_flow;
class reception_threads;
class rtcp_reader;

// Kinds of socket passed to the creating operations.
constexpr int SOCKET_TYPE_RTCP = 1;
constexpr int SOCKET_TYPE_RTP = 2;

// Where a stream's socket lives: its address family and local address (empty: the wildcard
// address). Each stream brings its own, so one context serves IPv4 and IPv6 sessions side by side
// and a session without a local address never inherits another session's.
struct local_endpoint {
    bool ipv6 = false;
    std::string address;
};

class socketfactory {
public:
    explicit socketfactory(int rce_flags);
    ~socketfactory();

    socketfactory(const socketfactory &) = delete;
    socketfactory &operator=(const socketfactory &) = delete;

    // stream_flags are the RCE flags of the stream asking: RCE_SYSTEM_CALL_CLUSTERING switches
    // batching on for the socket it gets (for every stream sharing it). A non-zero port is bound
    // to the endpoint's address, or to the wildcard address when it has none.
    std::shared_ptr<socket> create_new_socket(int type, uint16_t port, const local_endpoint &local,
                                              int stream_flags = RCE_NO_FLAGS);
    rtp_error_t bind_socket(std::shared_ptr<socket> soc, uint16_t port, const std::string &local_address);
    rtp_error_t bind_socket_anyip(std::shared_ptr<socket> soc, uint16_t port);

    // The socket already bound to `port`, else a new one. Null when the port's socket is of the
    // other address family.
    std::shared_ptr<socket> get_socket_ptr(int type, uint16_t port, const local_endpoint &local,
                                           int stream_flags = RCE_NO_FLAGS);
    std::shared_ptr<reception_flow> get_reception_flow_ptr(const std::shared_ptr<socket> &socket);
    // The reception threads the context's ports share (RCC_SHARED_THREADS), made at the first call;
    // they end when neither the factory nor any flow holds them.
    std::shared_ptr<reception_threads> get_shared_reception_threads();

    std::shared_ptr<rtcp_reader> install_rtcp_reader(uint16_t port);
    std::shared_ptr<rtcp_reader> get_rtcp_reader(uint16_t port);

    // Always true.
    bool clear_port(uint16_t port, const std::shared_ptr<socket> &socket);

    bool is_port_in_use(uint16_t port);

private:
    std::shared_ptr<socket> create_new_socket_locked(int type, uint16_t port, const local_endpoint &local,
                                                     int stream_flags);
    rtp_error_t bind_socket_locked(std::shared_ptr<socket> soc, uint16_t port, const std::string &local_address);
    rtp_error_t bind_anyip_locked(std::shared_ptr<socket> soc, uint16_t port);
    std::shared_ptr<rtcp_reader> install_rtcp_reader_locked(uint16_t port);

    std::mutex conf_mutex_;
    int rce_flags_;
    std::map<uint16_t, std::shared_ptr<socket>> used_ports_;
    // Keeps every socket made here alive until clear_port, whoever else lets go of it first.
    std::vector<std::shared_ptr<socket>> used_sockets_;
    std::map<std::shared_ptr<reception_flow>, std::shared_ptr<socket>> reception_flows_;
    std::map<std::shared_ptr<rtcp_reader>, uint16_t> rtcp_readers_to_ports_;
    std::shared_ptr<reception_threads> shared_threads_;
};

} // namespace quorix
