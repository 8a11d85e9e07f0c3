// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Test vectors are kept as hex text, as their sources print them.

#include <cstdint>
#include <string>
#include <vector>

namespace quorix_test {

inline std::vector<uint8_t> hex(const std::string &text)
{
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::vector<uint8_t> bytes_of(const std::string &text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace quorix_test
