// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Two network namespaces joined by a veth pair, made for one test and removed with it: a sending
// side ("tx", 10.231.0.1) and a receiving side ("rx", 10.231.0.2), each with its loopback up.
// Needs root; where namespaces are refused, ok() is false and error() says why.

#include <functional>
#include <string>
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

private:
    bool sh(const std::string &command);
    bool carries(side from, side to);

    std::string name_[2];
    bool ok_ = false;
    std::string error_;
};

// Rules for the receiving side dropping UDP datagrams toward `port`: "random" drops 5 % at random,
// "burst" drops 10 % as runs of ten consecutive datagrams.
std::string nft_drop_rules(const std::string &kind, unsigned port);

// Rules for a side dropping `percent` % at random of the UDP datagrams toward any of `ports`.
std::string nft_random_drop_rules(unsigned percent, const std::vector<unsigned> &ports);

} // namespace lossy
