// SPDX-License-Identifier: BSD-2-Clause
#include "hostname.hh"

#include "debug.hh"

#include <arpa/inet.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quorix {
namespace hostname {

namespace {

// Asks the system for the host name and the user name, and turns a host name into a numeric
// address. The user name comes from the login record first and from the password database second.
// to_numeric hands back text that is or looks numeric without a lookup, and resolves the rest
// through getaddrinfo. Failures come back as an empty string or an error code, with a log line.
constexpr size_t NAME_BUFFER_SIZE = 512;
// getpwuid_r's scratch space: grown on ERANGE up to this much (entries with huge member lists).
constexpr size_t PASSWD_BUFFER_START = 1024;
constexpr size_t PASSWD_BUFFER_MAX = size_t(1) << 20;

// getlogin_r fails without a controlling terminal or login record, as for services and containers.
bool login_name(std::string &name, int &err)
{
    char buffer[NAME_BUFFER_SIZE] = {};
    // getlogin_r reports its error as the return value, not through errno.
    err = getlogin_r(buffer, sizeof(buffer));
    if (err != 0)
        return false;
    buffer[sizeof(buffer) - 1] = '\0';
    name = buffer;
    return !name.empty();
}

bool effective_user_name(std::string &name, int &err)
{
    std::vector<char> buffer(PASSWD_BUFFER_START);
    passwd entry{};
    passwd *found = nullptr;
    // The buffer doubles from 1024 bytes while the entry does not fit, and the loop gives up with
    // ERANGE once it has reached 1 MiB.
    while ((err = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < PASSWD_BUFFER_MAX)
        buffer.resize(buffer.size() * 2);
    // An unknown user id can leave err at 0 with found null, so both are tested.
    if (err != 0 || !found || !found->pw_name || !found->pw_name[0])
        return false;
    // pw_name points into buffer, so the name is copied before that goes away.
    name = found->pw_name;
    return true;
}

// Digits and dots, or a colon: meant as a numeric address, never looked up as a name.
bool looks_numeric(const std::string &address)
{
    if (address.find(':') != std::string::npos)
        return true;
    // 10.1.2 passes here although inet_pton refuses it, so to_numeric returns it unchanged instead
    // of asking the resolver.
    return address.find_first_not_of("0123456789.") == std::string::npos;
}

// The trailing space lets the text sit directly before "address" in the error line, and an open
// family leaves no gap.
const char *family_text(int family)
{
    if (family == AF_INET)
        return "IPv4 ";
    if (family == AF_INET6)
        return "IPv6 ";
    return "";
}

} // namespace

std::string get_hostname()
{
    char buffer[NAME_BUFFER_SIZE] = {};
    if (gethostname(buffer, sizeof(buffer) - 1) != 0) {
        LOG_ERROR("%s", std::strerror(errno));
        return "";
    }
    // A name that fills the buffer need not be terminated.
    buffer[sizeof(buffer) - 1] = '\0';
    return buffer;
}

std::string get_username()
{
    std::string name;
    int login_err = 0, passwd_err = 0;
    if (login_name(name, login_err) || effective_user_name(name, passwd_err))
        return name;
    LOG_ERROR("No login name (%s) and no name for user id %u (%s)", std::strerror(login_err),
              static_cast<unsigned>(geteuid()), passwd_err ? std::strerror(passwd_err) : "no such user");
    return "";
}

int numeric_family(const std::string &address)
{
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return AF_INET;
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1)
        return AF_INET6;
    return 0;
}

rtp_error_t to_numeric(const std::string &address, int family, std::string &numeric)
{
    if (address.empty() || numeric_family(address) || looks_numeric(address)) {
        numeric = address;
        return RTP_OK;
    }

    addrinfo hints{};
    hints.ai_family = family;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *result = nullptr;
    int rc = getaddrinfo(address.c_str(), nullptr, &hints, &result);
    if (rc != 0 || !result) {
        LOG_ERROR("Cannot resolve host name %s to an %saddress: %s", address.c_str(), family_text(family),
                  rc ? gai_strerror(rc) : "no address");
        if (result)
            freeaddrinfo(result);
        return RTP_INVALID_VALUE;
    }

    // Sized for IPv6 text, the longer of the two forms, so either family fits.
    char text[INET6_ADDRSTRLEN] = {};
    const void *bytes = result->ai_family == AF_INET6
                            ? static_cast<const void *>(&reinterpret_cast<sockaddr_in6 *>(result->ai_addr)->sin6_addr)
                            : static_cast<const void *>(&reinterpret_cast<sockaddr_in *>(result->ai_addr)->sin_addr);
    const bool converted = inet_ntop(result->ai_family, bytes, text, sizeof(text)) != nullptr;
    // bytes points into result, so the list is freed only after the conversion.
    freeaddrinfo(result);
    if (!converted) {
        LOG_ERROR("Cannot resolve host name %s: %s", address.c_str(), std::strerror(errno));
        return RTP_INVALID_VALUE;
    }
    LOG_DEBUG("Host name %s is %s", address.c_str(), text);
    numeric = text;
    return RTP_OK;
}

} // namespace hostname
} // namespace quorix
