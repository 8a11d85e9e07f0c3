// SPDX-License-Identifier: BSD-2-Clause
// The library's threads carry names that top and debuggers show. UDP ports 28600-28609.

#include "thread_name.hh"

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace {

constexpr uint16_t PORT_BASE = 28600;

std::set<std::string> thread_names()
{
    std::set<std::string> names;
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return names;
    while (dirent *e = readdir(tasks)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name))
            names.insert(name);
    }
    closedir(tasks);
    return names;
}

std::string name_given(void (*name)())
{
    std::string got;
    std::thread t([&] {
        name();
        char buffer[64] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        got = buffer;
    });
    t.join();
    return got;
}

TEST(thread_name, cut_to_what_linux_keeps)
{
    EXPECT_EQ(name_given([] { quorix::name_this_thread("qx-rtcp"); }), "qx-rtcp");
    EXPECT_EQ(name_given([] { quorix::name_this_thread("qx-rx", 1); }), "qx-rx1");
    EXPECT_EQ(name_given([] { quorix::name_this_thread("qx-a-name-longer-than-fifteen"); }), "qx-a-name-longe");
}

// Every kind of thread a stream starts: the reception pair, the RTCP timer and reader, loss
// recovery and the keep-alive.
TEST(thread_name, every_thread_of_a_stream_is_named)
{
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    ASSERT_NE(s, nullptr);
    quorix::media_stream *m =
        s->create_stream(PORT_BASE, PORT_BASE + 2, RTP_FORMAT_H265, RCE_RTCP | RCE_NACK | RCE_HOLEPUNCH_KEEPALIVE);
    ASSERT_NE(m, nullptr);

    const std::set<std::string> expected = {"qx-rx0", "qx-rx1", "qx-rtcp", "qx-rtcp-rd", "qx-nack", "qx-keepalive"};
    std::set<std::string> missing = expected;
    // Each thread names itself as it starts; a generous watchdog, not a timing claim.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!missing.empty() && std::chrono::steady_clock::now() < deadline) {
        std::set<std::string> names = thread_names();
        for (const auto &n : names)
            missing.erase(n);
        if (!missing.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (const auto &n : missing)
        ADD_FAILURE() << "no thread named " << n;
    ctx.destroy_session(s);
}

} // namespace
