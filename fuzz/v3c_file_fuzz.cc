// SPDX-License-Identifier: BSD-2-Clause
// lagprobe's index of a V3C sample stream: unit size fields, unit headers and the NAL sample streams
// inside each unit. Every indexed NAL unit must lie inside the input.

#include "quorix/v3c_util.hh"

#include <cstring>
#include <iostream>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The parser reports on std::cout and std::cerr; the fuzzer's own output is enough.
    std::cout.setstate(std::ios::failbit);
    std::cerr.setstate(std::ios::failbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    // Exact-size copy: reads past the file are then reported.
    std::unique_ptr<char[]> file(new char[size ? size : 1]);
    if (size)
        std::memcpy(file.get(), data, size);

    v3c_file_map map;
    mmap_v3c_file(file.get(), size, map);
    for (const auto *units : {&map.vps_units, &map.ad_units, &map.ovd_units, &map.gvd_units, &map.avd_units,
                              &map.pvd_units, &map.cad_units})
        for (const auto &u : *units)
            for (const auto &n : u.nal_infos)
                if (n.location > size || n.size > size - n.location)
                    __builtin_trap();
    return 0;
}
