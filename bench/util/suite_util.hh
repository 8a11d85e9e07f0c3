// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// What qx_suite and raw_udp measure alike, kept in one place so that their rows stay comparable.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

// The process's user+system time in microseconds.
inline double cpu_us()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

// The little-endian 64-bit sizes of the chunk file, or `count` frames of `frame` bytes without one.
inline std::vector<size_t> frame_sizes(const std::string &chunks, int count, size_t frame)
{
    std::vector<size_t> sizes;
    if (chunks.empty())
        return std::vector<size_t>(static_cast<size_t>(count), frame);
    std::ifstream in(chunks, std::ios::binary);
    uint64_t v;
    while (in.read(reinterpret_cast<char *>(&v), sizeof(v)))
        sizes.push_back(static_cast<size_t>(v));
    return sizes;
}

// The result line of the rtt mode; sorts rtts.
inline void print_rtts(std::vector<double> &rtts)
{
    std::sort(rtts.begin(), rtts.end());
    double mean = 0;
    for (double v : rtts)
        mean += v / rtts.size();
    auto at = [&](double q) { return rtts.empty() ? 0 : rtts[static_cast<size_t>(q * (rtts.size() - 1))]; };
    std::printf("frames=%zu mean_us=%.1f median_us=%.1f p10_us=%.1f p90_us=%.1f\n", rtts.size(), mean, at(0.5), at(0.1),
                at(0.9));
}

// The NAL units of an Annex B byte stream (a clip made by the suite), start codes removed.
inline std::vector<std::vector<uint8_t>> clip_units(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<uint8_t>> units;
    size_t start = std::string::npos;
    for (size_t i = 0; i + 2 < b.size(); ++i) {
        if (b[i] != 0 || b[i + 1] != 0 || b[i + 2] != 1)
            continue;
        if (start != std::string::npos) {
            size_t end = i;
            while (end > start && b[end - 1] == 0) // the zero of a four-byte start code
                --end;
            units.emplace_back(b.begin() + static_cast<long>(start), b.begin() + static_cast<long>(end));
        }
        start = i + 3;
        i += 2;
    }
    if (start != std::string::npos && start < b.size())
        units.emplace_back(b.begin() + static_cast<long>(start), b.end());
    return units;
}

// A paced sender's wait: spinning keeps the rate exact; sleeping (--sleep 1) leaves only the
// sending in the process's CPU time, for figures of CPU per packet at a given rate.
inline void wait_until(std::chrono::steady_clock::time_point t, bool sleep)
{
    if (sleep) {
        std::this_thread::sleep_until(t);
        return;
    }
    while (std::chrono::steady_clock::now() < t) {
    }
}
