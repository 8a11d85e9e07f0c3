// SPDX-License-Identifier: BSD-2-Clause
#pragma once

// Input, argument and result-file helpers of the latency benchmark. Standard library and OS only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Maps the whole file privately (readable and writable, pages populated). Null on failure, with the
// reason on stderr; an empty file cannot be mapped and also gives null.
char *get_mem(std::string filename, size_t &len);

// "dir/clip.hevc" -> "dir/clip.mhevc": the part before the last '.', then ".m", then the part after it.
std::string get_chunk_filename(std::string &encoded_filename);

// Appends the little-endian 64-bit sizes of the chunk-size file; a final piece shorter than 8 bytes is
// ignored.
void get_chunk_sizes(std::string filename, std::vector<uint64_t> &chunk_sizes);

// The payload formats lagprobe and lagecho can stream, and the words that name them.
enum class stream_format {
    h265,  // "hevc", "h265", "vpcc" (V-PCC video components are H.265)
    h266,  // "vvc", "h266"
    atlas, // "atlas": the atlas data of a V3C file
    vp9,   // "vp9": an IVF file
    av1,   // "av1": an IVF file of temporal units
};

// The format a word names. Any other word (comparisons are exact and case-sensitive) writes
// "Unsupported sender format: <word>" to stderr and returns false: neither program can stream it.
bool get_stream_format(const std::string &word, stream_format &format);

// True for the H.266 words; an unknown word warns as get_stream_format does.
bool get_vvc_state(std::string format);
bool get_atlas_state(std::string format);
bool get_srtp_state(std::string srtp);

// Appends "frames;intra;inter;avg\n". A file that cannot be opened is silently skipped.
void write_latency_results_to_file(const std::string &filename, size_t frames, float intra, float inter, float avg);

// sum / count in single precision; NaN (printed "nan") when nothing was counted.
float average_ms(size_t sum, size_t count);

// Bytes of an SRTP master key and salt shared by lagprobe and lagecho.
constexpr size_t SRTP_MASTER_KEY_SIZE = 16;
constexpr size_t SRTP_MASTER_SALT_SIZE = 14;

// Decodes exactly out.size() bytes from hex (either case, no separators). False on any other input.
bool parse_hex(const std::string &hex, std::vector<uint8_t> &out);

// Reads the master key and salt from LAGPROBE_SRTP_KEY and LAGPROBE_SRTP_SALT. On failure writes the
// reason (never the values) to stderr and returns false.
bool load_srtp_master_key(std::vector<uint8_t> &key, std::vector<uint8_t> &salt);

// RCC_REALTIME_SCHEDULING for both programs' streams: 0 when LAGPROBE_REALTIME is "0", else 1.
int realtime_scheduling_setting();
// LAGPROBE_PLAYOUT_DELAY: the receiving streams' playout delay in ms (RCC_PLAYOUT_DELAY), 0 when unset.
int playout_delay_setting();

// Picture class of a frame the echoing peer returned, from its first NAL unit header.
enum class picture_class {
    intra,
    inter,
    non_vcl, // a parameter set, SEI or other non-picture unit (H.265, H.266)
    none,    // counted only as received: atlas non-ACL units, frames too short to hold a NAL header
};

// H.265 and H.266 payloads start with the 4-byte start code the receiver prepends; atlas payloads
// start with the NAL header itself.
picture_class classify_picture(const uint8_t *payload, size_t len, bool vvc, bool atlas);
