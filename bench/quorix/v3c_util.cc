// SPDX-License-Identifier: BSD-2-Clause
#include "quorix/v3c_util.hh"

#include <iostream>

namespace {

uint64_t read_be(const uint8_t *p, uint64_t n)
{
    uint64_t v = 0;
    for (uint64_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

std::vector<v3c_unit_info> *units_of_type(v3c_file_map &map, uint8_t type)
{
    switch (type) {
    case V3C_AD:
        return &map.ad_units;
    case V3C_OVD:
        return &map.ovd_units;
    case V3C_GVD:
        return &map.gvd_units;
    case V3C_AVD:
        return &map.avd_units;
    case V3C_PVD:
        return &map.pvd_units;
    case V3C_CAD:
        return &map.cad_units;
    default:
        return nullptr;
    }
}

} // namespace

//  byte 0          byte 1          byte 2          byte 3
//  7 6 5 4 3 2 1 0 7 6 5 4 3 2 1 0 7 6 5 4 3 2 1 0 7 6 5 4 3 2 1 0
// |unit type| vps id| atlas id  |mi/attr idx |           ...       |
//
// ISO/IEC 23090-5 8.3.2.2 v3c_unit_header(): the parameter set id (4 bits) straddles bytes 0-1, the
// atlas id is 6 bits; geometry adds map index (4) and the auxiliary flag, attribute adds attribute
// index (7), partition index (5), map index (4) and the auxiliary flag.
void parse_v3c_header(v3c_unit_header &hdr, char *buf, uint64_t ptr)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(buf) + ptr;
    uint8_t type = b[0] >> 3;
    hdr.vuh_unit_type = type;

    if (type < V3C_AD || type > V3C_CAD)
        return;

    uint8_t vps_id = static_cast<uint8_t>(((b[0] & 0x07) << 1) | (b[1] >> 7));
    if (type == V3C_CAD) {
        hdr.cad.vuh_v3c_parameter_set_id = vps_id;
        return;
    }

    uint8_t atlas_id = (b[1] >> 1) & 0x3F;
    switch (type) {
    case V3C_AD:
        hdr.ad.vuh_v3c_parameter_set_id = vps_id;
        hdr.ad.vuh_atlas_id = atlas_id;
        break;
    case V3C_OVD:
        hdr.ovd.vuh_v3c_parameter_set_id = vps_id;
        hdr.ovd.vuh_atlas_id = atlas_id;
        break;
    case V3C_PVD:
        hdr.pvd.vuh_v3c_parameter_set_id = vps_id;
        hdr.pvd.vuh_atlas_id = atlas_id;
        break;
    case V3C_GVD:
        hdr.gvd.vuh_v3c_parameter_set_id = vps_id;
        hdr.gvd.vuh_atlas_id = atlas_id;
        hdr.gvd.vuh_map_index = static_cast<uint8_t>(((b[1] & 0x01) << 3) | (b[2] >> 5));
        hdr.gvd.vuh_auxiliary_video_flag = (b[2] >> 4) & 0x01;
        break;
    case V3C_AVD:
        hdr.avd.vuh_v3c_parameter_set_id = vps_id;
        hdr.avd.vuh_atlas_id = atlas_id;
        hdr.avd.vuh_attribute_index = static_cast<uint8_t>(((b[1] & 0x01) << 6) | (b[2] >> 2));
        hdr.avd.vuh_attribute_partition_index = static_cast<uint8_t>(((b[2] & 0x03) << 3) | (b[3] >> 5));
        hdr.avd.vuh_map_index = (b[3] >> 1) & 0x0F;
        hdr.avd.vuh_auxiliary_video_flag = b[3] & 0x01;
        break;
    default:
        break;
    }
}

// Sample stream (ISO/IEC 23090-5 Annex C):
//
//  +---------+--------+------------------+--------+------------------+--
//  | prec(1) | size(p)| V3C unit (size)  | size(p)| V3C unit         | ...
//  +---------+--------+------------------+--------+------------------+--
//   bits 7-5: p - 1
//
// A V3C unit is a 4-byte header and its payload. Atlas data (AD, CAD) payloads are a NAL sample stream:
// one header byte (bits 7-5: q - 1) and NAL units each behind a q-byte size. Video payloads carry NAL
// units behind 4-byte sizes. Every size is checked against its unit and the file before use.
bool mmap_v3c_file(char *cbuf, uint64_t len, v3c_file_map &mmap)
{
    const uint8_t *buf = reinterpret_cast<const uint8_t *>(cbuf);

    if (len == 0) {
        std::cout << "File parsed" << std::endl;
        return true;
    }

    uint64_t p = (buf[0] >> 5) + 1;
    uint64_t pos = 1;

    while (pos < len) {
        if (p != 2 && p != 3) {
            std::cout << "Error (v3c_util) " << std::endl;
            return false;
        }
        if (len - pos < p) {
            std::cerr << "V3C file truncated: unit size field at offset " << pos << " needs " << p << " bytes, "
                      << len - pos << " left" << std::endl;
            return false;
        }
        uint64_t s = read_be(buf + pos, p);
        pos += p;

        if (s > len - pos) {
            std::cerr << "V3C unit at offset " << pos << " claims " << s << " bytes, " << len - pos
                      << " left in the file" << std::endl;
            return false;
        }
        if (s < V3C_HDR_LEN) {
            std::cerr << "V3C unit at offset " << pos << " is " << s << " bytes, shorter than its " << V3C_HDR_LEN
                      << "-byte header" << std::endl;
            return false;
        }

        v3c_unit_info unit;
        parse_v3c_header(unit.header, cbuf, pos);
        uint8_t type = unit.header.vuh_unit_type;
        uint64_t unit_end = pos + s;

        if (type == V3C_VPS) {
            unit.nal_infos.push_back({pos, s, nullptr});
            mmap.vps_units.push_back(std::move(unit));
            pos = unit_end;
            continue;
        }

        uint64_t nal_pos = pos + V3C_HDR_LEN;
        uint64_t q = VIDEO_NAL_SIZE_PRECISION;
        if (type == V3C_AD || type == V3C_CAD) {
            if (nal_pos >= unit_end) {
                std::cerr << "V3C atlas unit at offset " << pos << " has no NAL sample stream header" << std::endl;
                return false;
            }
            q = (buf[nal_pos] >> 5) + 1;
            nal_pos += 1;
        }

        while (nal_pos < unit_end) {
            if (q < 2 || q > 4) {
                std::cout << "  -- Error, invalid NAL size " << std::endl;
                return false;
            }
            if (unit_end - nal_pos < q) {
                std::cerr << "NAL size field at offset " << nal_pos << " runs past its V3C unit (ends at " << unit_end
                          << ")" << std::endl;
                return false;
            }
            uint64_t n = read_be(buf + nal_pos, q);
            if (n > unit_end - nal_pos - q) {
                std::cerr << "NAL unit at offset " << nal_pos + q << " claims " << n << " bytes, "
                          << unit_end - nal_pos - q << " left in its V3C unit" << std::endl;
                return false;
            }
            unit.nal_infos.push_back({nal_pos + q, n, nullptr});
            nal_pos += q + n;
        }

        if (auto *units = units_of_type(mmap, type))
            units->push_back(std::move(unit));
        pos = unit_end;
    }

    std::cout << "File parsed" << std::endl;
    return true;
}
