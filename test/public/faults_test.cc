// SPDX-License-Identifier: BSD-2-Clause
// Faults a running stream meets: the peer's port closed for a while and open again (the ICMP errors
// that come back must not stop sending or receiving), a receiving process killed and restarted,
// and signals arriving in every blocking call (no EINTR surfaces as a failure). UDP ports
// 27300-27349.

#include <quorix/quorix.hh>

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using namespace std::chrono_literals;
using quorix::frame::rtp_frame;

constexpr int FLAGS = RCE_FRAGMENT_GENERIC | RCE_RTCP;
constexpr int WAIT_MS = 10000; // a watchdog, generous for sanitizer builds on a loaded machine
const char *CHILD_ENV = "QUORIX_FAULTS_CHILD_PORT";

// Frame `index`: its index in the first four bytes, then bytes that depend on it; sizes vary so
// that some frames are fragmented.
std::vector<uint8_t> make_frame(uint32_t index)
{
    std::vector<uint8_t> f(100 + (index * 997) % 6000);
    for (int i = 0; i < 4; ++i)
        f[i] = static_cast<uint8_t>(index >> (24 - 8 * i));
    for (size_t i = 4; i < f.size(); ++i)
        f[i] = static_cast<uint8_t>(index * 31 + i * 7);
    return f;
}

// The index a frame claims, or -1 when its bytes are not those of that index.
long long check_frame(const uint8_t *data, size_t len)
{
    if (len < 4)
        return -1;
    uint32_t index = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
    std::vector<uint8_t> expected = make_frame(index);
    if (expected.size() != len || std::memcmp(expected.data(), data, len) != 0)
        return -1;
    return index;
}

// Frames received through a hook: how many, how many were not exact, the highest index.
struct sink {
    std::mutex m;
    std::condition_variable cv;
    size_t good = 0, bad = 0;
    long long last = -1;

    static void hook(void *arg, rtp_frame *f)
    {
        auto *s = static_cast<sink *>(arg);
        long long index = check_frame(f->payload, f->payload_len);
        {
            std::lock_guard<std::mutex> lock(s->m);
            ++(index < 0 ? s->bad : s->good);
            s->last = std::max(s->last, index);
        }
        s->cv.notify_all();
        quorix::frame::dealloc_frame(f);
    }

    bool wait_for(size_t n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] { return good >= n; });
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m);
        return good;
    }
};

// One end of a bidirectional pair on loopback, in a context of its own.
struct end_point {
    quorix::context ctx;
    quorix::session *s = nullptr;
    quorix::media_stream *m = nullptr;
    sink got;

    end_point(uint16_t local, uint16_t remote, int flags = FLAGS)
    {
        s = ctx.create_session("127.0.0.1");
        m = s ? s->create_stream(local, remote, RTP_FORMAT_GENERIC, flags) : nullptr;
        if (m)
            m->install_receive_hook(&got, sink::hook);
    }
    ~end_point() { ctx.destroy_session(s); }
};

size_t push_range(quorix::media_stream *m, uint32_t from, uint32_t to, std::chrono::microseconds gap = 500us)
{
    size_t failures = 0;
    for (uint32_t i = from; i < to; ++i) {
        auto f = make_frame(i);
        if (m->push_frame(f.data(), f.size(), RTP_NO_FLAGS) != RTP_OK)
            ++failures;
        std::this_thread::sleep_for(gap);
    }
    return failures;
}

TEST(faults, closed_peer_port_stops_neither_sending_nor_receiving)
{
    auto a = std::make_unique<end_point>(27300, 27302);
    auto b = std::make_unique<end_point>(27302, 27300);
    ASSERT_NE(a->m, nullptr);
    ASSERT_NE(b->m, nullptr);
    EXPECT_EQ(push_range(a->m, 0, 20), 0u);
    ASSERT_TRUE(b->got.wait_for(20));

    // Nobody listens on b's ports now: every datagram toward them draws an ICMP port unreachable.
    b.reset();
    EXPECT_EQ(push_range(a->m, 20, 620), 0u);

    b = std::make_unique<end_point>(27302, 27300);
    ASSERT_NE(b->m, nullptr);
    EXPECT_EQ(push_range(a->m, 1000, 1020), 0u);
    EXPECT_TRUE(b->got.wait_for(20)) << b->got.count();
    EXPECT_EQ(push_range(b->m, 2000, 2020), 0u);
    EXPECT_TRUE(a->got.wait_for(20)) << a->got.count();
    EXPECT_EQ(a->got.bad + b->got.bad, 0u);
}

// Child side of the next test: a receiving process that reports each exact frame's index on
// standard output until it is killed (or gives up after a minute).
TEST(faults_child, receiver)
{
    const char *port = std::getenv(CHILD_ENV);
    if (!port)
        GTEST_SKIP() << "runs as the child of faults.receiver_killed_and_restarted";
    quorix::context ctx;
    quorix::session *s = ctx.create_session("127.0.0.1");
    ASSERT_NE(s, nullptr);
    auto report = [](void *, rtp_frame *f) {
        long long index = check_frame(f->payload, f->payload_len);
        std::string line = (index < 0 ? std::string("bad") : "frame " + std::to_string(index)) + "\n";
        ssize_t n = ::write(STDOUT_FILENO, line.data(), line.size());
        (void)n;
        quorix::frame::dealloc_frame(f);
    };
    quorix::media_stream *m = s->create_stream(static_cast<uint16_t>(std::atoi(port)), RTP_FORMAT_GENERIC,
                                               RCE_RECEIVE_ONLY | RCE_FRAGMENT_GENERIC);
    ASSERT_NE(m, nullptr);
    m->install_receive_hook(nullptr, report);
    ssize_t n = ::write(STDOUT_FILENO, "ready\n", 6);
    (void)n;
    std::this_thread::sleep_for(60s);
    ctx.destroy_session(s);
}

// A child receiver process and the lines it writes.
class child_receiver {
public:
    explicit child_receiver(uint16_t port)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::string env = std::string(CHILD_ENV) + "=" + std::to_string(port);
        std::vector<char *> envp;
        for (char **e = environ; *e; ++e)
            envp.push_back(*e);
        envp.push_back(&env[0]);
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe", filter = "--gtest_filter=faults_child.receiver";
        char *argv[] = {&self[0], &filter[0], nullptr};
        if (posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        fd_ = fds[0];
    }
    ~child_receiver()
    {
        kill();
        if (fd_ >= 0)
            ::close(fd_);
    }
    void kill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // Reads lines until `done` says so or nothing comes for WAIT_MS.
    template <typename F> bool read_until(F done)
    {
        while (true) {
            size_t nl;
            while ((nl = pending_.find('\n')) != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                // A generic fragment carries no start flag, so the frame on the wire when the
                // receiver came up may reach it without its first packets; any later one may not.
                if (line == "bad" && delivered_ > 0)
                    ++bad;
                else if (line.rfind("frame ", 0) == 0) // the child's stdout has gtest's lines too
                    ++delivered_;
                if (done(line))
                    return true;
            }
            pollfd p{fd_, POLLIN, 0};
            char buf[4096];
            ssize_t n;
            if (fd_ < 0 || ::poll(&p, 1, WAIT_MS) <= 0 || (n = ::read(fd_, buf, sizeof(buf))) <= 0)
                return false;
            pending_.append(buf, static_cast<size_t>(n));
        }
    }
    size_t bad = 0;

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string pending_;
    size_t delivered_ = 0;
};

long long frame_line(const std::string &line)
{
    return line.rfind("frame ", 0) == 0 ? std::atoll(line.c_str() + 6) : -1;
}

TEST(faults, receiver_killed_and_restarted)
{
    const uint16_t port = 27310;
    end_point a(27312, port);
    ASSERT_NE(a.m, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<uint32_t> next{0};
    std::atomic<size_t> failures{0};
    std::thread pusher([&] {
        while (!stop) {
            uint32_t i = next++;
            failures += push_range(a.m, i, i + 1, 1ms);
        }
    });

    for (int round = 0; round < 2; ++round) {
        child_receiver child(port);
        ASSERT_TRUE(child.read_until([](const std::string &l) { return l == "ready"; })) << "round " << round;
        // Ten frames pushed after the child was ready must reach it.
        long long from = next.load();
        ASSERT_TRUE(child.read_until([&](const std::string &l) { return frame_line(l) >= from + 10; }))
            << "round " << round;
        EXPECT_EQ(child.bad, 0u);
        child.kill();
        std::this_thread::sleep_for(300ms); // the sender meets the closed port
    }
    stop = true;
    pusher.join();
    EXPECT_EQ(failures.load(), 0u);
}

std::atomic<unsigned> signals_seen{0};
void on_signal(int)
{
    ++signals_seen;
}

// Sends SIGUSR1 to every thread of the process, over and over, until stopped.
class signal_storm {
public:
    signal_storm()
    {
        struct sigaction sa {};
        sa.sa_handler = on_signal; // no SA_RESTART: interrupted calls return EINTR
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR1, &sa, nullptr);
        thread_ = std::thread([this] { run(); });
    }
    // The handler stays: signals already sent may still be pending in some thread.
    ~signal_storm()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void run()
    {
        const pid_t pid = ::getpid(), self = static_cast<pid_t>(::syscall(SYS_gettid));
        while (!stop_) {
            DIR *d = ::opendir("/proc/self/task");
            while (dirent *e = d ? ::readdir(d) : nullptr) {
                pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
                if (tid > 0 && tid != self)
                    ::syscall(SYS_tgkill, pid, tid, SIGUSR1);
            }
            if (d)
                ::closedir(d);
            std::this_thread::sleep_for(200us);
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(faults, signals_in_blocking_calls_are_not_failures)
{
    constexpr uint32_t FRAMES = 300;
    end_point a(27320, 27322);
    quorix::context b_ctx;
    quorix::session *b_s = b_ctx.create_session("127.0.0.1");
    ASSERT_NE(b_s, nullptr);
    quorix::media_stream *b = b_s->create_stream(27322, 27320, RTP_FORMAT_GENERIC, FLAGS); // pulled
    ASSERT_NE(a.m, nullptr);
    ASSERT_NE(b, nullptr);

    signal_storm storm;
    std::atomic<size_t> failures{0};
    std::thread pusher([&] {
        failures += push_range(a.m, 0, FRAMES, 1ms);
        failures += push_range(b, 5000, 5000 + FRAMES, 0us);
    });
    // Streams made and destroyed meanwhile: bind, thread starts and joins under signals.
    std::thread churn([&] {
        for (uint16_t i = 0; i < 10; ++i) {
            quorix::media_stream *m = b_s->create_stream(27330 + 2 * i, 27340, RTP_FORMAT_GENERIC, FLAGS);
            if (!m || b_s->destroy_stream(m) != RTP_OK)
                ++failures;
        }
    });

    size_t pulled = 0, bad = 0;
    for (uint32_t i = 0; i < FRAMES; ++i) {
        rtp_frame *f = b->pull_frame(WAIT_MS);
        if (!f)
            break;
        ++(check_frame(f->payload, f->payload_len) == static_cast<long long>(i) ? pulled : bad);
        quorix::frame::dealloc_frame(f);
    }
    pusher.join();
    churn.join();
    EXPECT_TRUE(a.got.wait_for(FRAMES)) << a.got.count();
    EXPECT_GT(signals_seen.load(), 1000u);
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(pulled, FRAMES);
    EXPECT_EQ(bad + a.got.bad, 0u);
    b_ctx.destroy_session(b_s);
}

} // namespace
