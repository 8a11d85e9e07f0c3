// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Index of a V3C sample stream (ISO/IEC 23090-5 Annex C) mapped in memory: per unit type the units, and
// per unit where its NAL units lie in the file. Nothing is copied.

#include <cstdint>
#include <vector>

enum V3C_UNIT_TYPE {
    V3C_VPS = 0,
    V3C_AD = 1,
    V3C_OVD = 2,
    V3C_GVD = 3,
    V3C_AVD = 4,
    V3C_PVD = 5,
    V3C_CAD = 6,
};

constexpr uint64_t V3C_HDR_LEN = 4;
constexpr uint64_t VIDEO_NAL_SIZE_PRECISION = 4;

struct vuh_ad {
    uint8_t vuh_v3c_parameter_set_id;
    uint8_t vuh_atlas_id;
};

struct vuh_ovd {
    uint8_t vuh_v3c_parameter_set_id;
    uint8_t vuh_atlas_id;
};

struct vuh_gvd {
    uint8_t vuh_v3c_parameter_set_id;
    uint8_t vuh_atlas_id;
    uint8_t vuh_map_index;
    bool vuh_auxiliary_video_flag;
};

struct vuh_avd {
    uint8_t vuh_v3c_parameter_set_id;
    uint8_t vuh_atlas_id;
    uint8_t vuh_attribute_index;
    uint8_t vuh_attribute_partition_index;
    uint8_t vuh_map_index;
    bool vuh_auxiliary_video_flag;
};

struct vuh_pvd {
    uint8_t vuh_v3c_parameter_set_id;
    uint8_t vuh_atlas_id;
};

struct vuh_cad {
    uint8_t vuh_v3c_parameter_set_id;
};

struct v3c_unit_header {
    uint8_t vuh_unit_type = 0;
    union {
        vuh_ad ad;
        vuh_ovd ovd;
        vuh_gvd gvd;
        vuh_avd avd;
        vuh_pvd pvd;
        vuh_cad cad;
    };

    v3c_unit_header() : avd() {}
};

struct nal_info {
    uint64_t location = 0; // offset in the file of the NAL unit's first byte
    uint64_t size = 0;
    char *buf = nullptr;
};

struct v3c_unit_info {
    v3c_unit_header header;
    std::vector<nal_info> nal_infos;
    uint64_t ptr = 0;
    bool ready = false;
};

struct v3c_file_map {
    std::vector<v3c_unit_info> vps_units;
    std::vector<v3c_unit_info> ad_units;
    std::vector<v3c_unit_info> ovd_units;
    std::vector<v3c_unit_info> gvd_units;
    std::vector<v3c_unit_info> avd_units;
    std::vector<v3c_unit_info> pvd_units;
    std::vector<v3c_unit_info> cad_units;
};

// Decodes the 4-byte V3C unit header at buf + ptr. Fields the type does not carry are left alone.
void parse_v3c_header(v3c_unit_header &hdr, char *buf, uint64_t ptr);

// Indexes the len bytes at cbuf, appending to mmap. Never reads outside them: a size that runs past its
// unit or the file stops the parse, keeping what was indexed before. Returns false when the parse
// stopped early.
bool mmap_v3c_file(char *cbuf, uint64_t len, v3c_file_map &mmap);
