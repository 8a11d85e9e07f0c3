// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Starts the benchmark programs as child processes with captured output, for the tests of test/bench.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench_test {

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh directory under /tmp, removed with its files at the end of the test.
class temp_dir {
public:
    temp_dir()
    {
        char tmpl[] = "/tmp/lagprobe_test_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~temp_dir()
    {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A child process whose stdout and stderr go to files in `dir`.
class child {
public:
    child(const std::vector<std::string> &argv, const std::string &dir, const std::string &tag,
          const std::vector<std::pair<std::string, std::string>> &env = {},
          const std::vector<std::string> &unset_env = {})
        : out_path_(dir + "/" + tag + ".out"), err_path_(dir + "/" + tag + ".err")
    {
        pid_ = fork();
        if (pid_ == 0) {
            int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            for (const auto &name : unset_env)
                unsetenv(name.c_str());
            for (const auto &kv : env)
                setenv(kv.first.c_str(), kv.second.c_str(), 1);
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
    }

    ~child()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Exit status, or -1 when the process did not end within the limit (it is then killed). The limit
    // only keeps a broken build from hanging the suite; no test measures time with it.
    int wait(int limit_s = 120)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
        for (;;) {
            if (!running())
                return exit_status_;
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                reaped_ = true;
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void signal(int sig)
    {
        if (pid_ > 0 && !reaped_)
            kill(pid_, sig);
    }

    bool running()
    {
        if (reaped_)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }

    // Waits until stdout contains `text` or the process has ended; true when the text appeared.
    bool wait_for_output(const std::string &text, int limit_s = 30)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
        while (std::chrono::steady_clock::now() < deadline) {
            if (out().find(text) != std::string::npos)
                return true;
            if (!running())
                return out().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    int exit_status() const { return exit_status_; }
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int exit_status_ = -1;
    std::string out_path_;
    std::string err_path_;
};

} // namespace bench_test
