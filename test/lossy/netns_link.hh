// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Two network namespaces joined by a veth pair, made for one test and removed with it: a sending
// side ("tx", 10.231.0.1) and a receiving side ("rx", 10.231.0.2), each with its loopback up.
// Needs root; where namespaces are refused, ok() is false and error() says why.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace lossy {

class netns_link {
public:
    enum side { TX, RX };

    netns_link();
    ~netns_link();
    netns_link(const netns_link &) = delete;
    netns_link &operator=(const netns_link &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }

    static const char *address(side s) { return s == TX ? "10.231.0.1" : "10.231.0.2"; }

    // Loads an nftables ruleset into a side's namespace.
    bool nft(side s, const std::string &ruleset);

    // Runs `fn` on the calling thread inside a side's namespace; sockets made there stay in it.
    bool in(side s, const std::function<void()> &fn);

    // Capacity of a side's egress: a token bucket (tc tbf, this kernel has no netem) of rate_kbit,
    // holding at most latency_ms of queue. Called again, it changes the rate in place.
    bool shape(side s, unsigned rate_kbit, unsigned latency_ms = 50);

    // `tc -s qdisc` of a side's veth end and its nftables ruleset with counters, for traces.
    std::string tc_stats(side s);
    std::string nft_counters(side s);

    static const char *device(side s) { return s == TX ? "qxr-tx" : "qxr-rx"; }

private:
    bool sh(const std::string &command);
    bool carries(side from, side to);

    std::string name_[2];
    bool ok_ = false;
    std::string error_;
};

// Capacity changes at set times of a run: poll() applies each step once its time has come.
struct capacity_step {
    int64_t at_ms;
    unsigned rate_kbit;
};

class capacity_schedule {
public:
    capacity_schedule(netns_link &net, netns_link::side s, std::vector<capacity_step> steps)
        : net_(net), side_(s), steps_(std::move(steps))
    {
    }

    // False when tc refused a step.
    bool poll(int64_t elapsed_ms)
    {
        bool ok = true;
        for (; next_ < steps_.size() && steps_[next_].at_ms <= elapsed_ms; ++next_)
            ok = net_.shape(side_, steps_[next_].rate_kbit) && ok;
        return ok;
    }

    size_t applied() const { return next_; }

private:
    netns_link &net_;
    netns_link::side side_;
    std::vector<capacity_step> steps_;
    size_t next_ = 0;
};

// One network namespace of its own with only its loopback, shaped: the second form of the emulated
// link, where feedback shares the media's queue. Needs root, like netns_link.
class netns_loopback {
public:
    netns_loopback();
    ~netns_loopback();
    netns_loopback(const netns_loopback &) = delete;
    netns_loopback &operator=(const netns_loopback &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }

    bool in(const std::function<void()> &fn);
    bool shape(unsigned rate_kbit, unsigned latency_ms = 50);
    std::string tc_stats();

private:
    std::string name_;
    bool ok_ = false;
    std::string error_;
};

// Datagrams a token bucket dropped, read from `tc -s qdisc` output ("dropped N").
unsigned long long tc_dropped(const std::string &tc_stats);

// Packets the first counter of an nftables ruleset counted ("counter packets N").
unsigned long long nft_counted(const std::string &ruleset);

// As nft_random_drop_rules, with a counter of what it drops.
std::string nft_counted_drop_rules(unsigned percent, unsigned port);

// Rules for the receiving side dropping UDP datagrams toward `port`: "random" drops 5 % at random,
// "burst" drops 10 % as runs of ten consecutive datagrams.
std::string nft_drop_rules(const std::string &kind, unsigned port);

// Rules for a side dropping `percent` % at random of the UDP datagrams toward any of `ports`.
std::string nft_random_drop_rules(unsigned percent, const std::vector<unsigned> &ports);

} // namespace lossy
