#pragma once

// The first object of an application: holds the CNAME and the socket factory shared by
// everything created through it.

#include <quorix/util.hh>

#include <memory>
#include <string>
#include <utility>

namespace quorix {

class session;
class socketfactory;

class context {
public:
    context();
    ~context();

    context(const context &) = delete;
    context &operator=(const context &) = delete;

    // One-address session: the address is the peer for sending streams and the local address for
    // receive-only streams. Null when the address is empty.
    session *create_session(std::string address);
    // Either address may be empty, not both.
    session *create_session(std::string remote_addr, std::string local_addr);
    // (local address, remote address).
    session *create_session(std::pair<std::string, std::string> addresses);

    // Deletes the session and every stream it still holds.
    rtp_error_t destroy_session(session *s);

    std::string &get_cname();
    bool crypto_enabled() const;

private:
    std::string generate_cname() const;

    std::string cname_;
    std::shared_ptr<socketfactory> sfp_;
};

} // namespace quorix
