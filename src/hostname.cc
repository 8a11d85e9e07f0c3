// SPDX-License-Identifier: BSD-2-Clause
#include "hostname.hh"

#include "debug.hh"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorix {
namespace hostname {

namespace {
constexpr size_t NAME_BUFFER_SIZE = 512;
}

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
    char buffer[NAME_BUFFER_SIZE] = {};
    // getlogin_r reports its error as the return value, not through errno.
    int err = getlogin_r(buffer, sizeof(buffer));
    if (err != 0) {
        LOG_ERROR("%s", std::strerror(err));
        return "";
    }
    buffer[sizeof(buffer) - 1] = '\0';
    return buffer;
}

} // namespace hostname
} // namespace quorix
