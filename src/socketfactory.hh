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
class rtcp_reader;

// Kinds of socket passed to the creating operations.
constexpr int SOCKET_TYPE_RTCP = 1;
constexpr int SOCKET_TYPE_RTP = 2;

class socketfactory {
public:
    explicit socketfactory(int rce_flags);
    ~socketfactory();

    socketfactory(const socketfactory &) = delete;
    socketfactory &operator=(const socketfactory &) = delete;

    rtp_error_t set_local_interface(std::string local_addr);

    // stream_flags are the RCE flags of the stream asking: RCE_SYSTEM_CALL_CLUSTERING switches
    // batching on for the socket it gets (for every stream sharing it).
    std::shared_ptr<socket> create_new_socket(int type, uint16_t port, int stream_flags = RCE_NO_FLAGS);
    rtp_error_t bind_socket(std::shared_ptr<socket> soc, uint16_t port);
    rtp_error_t bind_socket_anyip(std::shared_ptr<socket> soc, uint16_t port);

    std::shared_ptr<socket> get_socket_ptr(int type, uint16_t port, int stream_flags = RCE_NO_FLAGS);
    std::shared_ptr<reception_flow> get_reception_flow_ptr(std::shared_ptr<socket> socket);

    std::shared_ptr<rtcp_reader> install_rtcp_reader(uint16_t port);
    std::shared_ptr<rtcp_reader> get_rtcp_reader(uint16_t port);

    // Always true.
    bool clear_port(uint16_t port, std::shared_ptr<socket> socket);

    bool get_ipv6();
    bool is_port_in_use(uint16_t port);

private:
    std::shared_ptr<socket> create_new_socket_locked(int type, uint16_t port, int stream_flags);
    rtp_error_t bind_socket_locked(std::shared_ptr<socket> soc, uint16_t port);
    std::shared_ptr<rtcp_reader> install_rtcp_reader_locked(uint16_t port);

    std::mutex conf_mutex_;
    int rce_flags_;
    std::string local_address_;
    std::map<uint16_t, std::shared_ptr<socket>> used_ports_;
    bool ipv6_;
    std::vector<std::shared_ptr<socket>> used_sockets_;
    std::map<std::shared_ptr<reception_flow>, std::shared_ptr<socket>> reception_flows_;
    std::map<std::shared_ptr<rtcp_reader>, uint16_t> rtcp_readers_to_ports_;
};

} // namespace quorix
