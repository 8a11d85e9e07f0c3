// SPDX-License-Identifier: BSD-2-Clause
#include "util/util.hh"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>

// Maps an input file and loads its frame sizes, turns words and environment variables into
// settings, classifies a picture by its NAL type and appends latency figures to a file. Failures
// come back as null, false or a default, often with a message on stderr. get_vvc_state goes
// through the word table of get_stream_format, and load_srtp_master_key through load_hex_variable,
// parse_hex and hex_value; the functions keep no changing state between calls.
char *get_mem(std::string filename, size_t &len)
{
    if (access(filename.c_str(), F_OK) == -1) {
        std::cerr << "Failed to access test file: " << filename << std::endl;
        return nullptr;
    }

    int fd = open(filename.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        std::cerr << "Failed to open test file: " << filename << std::endl;
        return nullptr;
    }

    struct stat st;
    if (fstat(fd, &st) == -1) {
        std::cerr << "Failed to read the size of test file: " << filename << std::endl;
        close(fd);
        return nullptr;
    }
    // mmap refuses a length of 0, so an empty file gets its own message here.
    if (st.st_size == 0) {
        std::cerr << "Test file is empty: " << filename << std::endl;
        close(fd);
        return nullptr;
    }
    // len is set before the mapping, so it may hold a size even when null is returned; the pointer
    // decides.
    len = static_cast<size_t>(st.st_size);

    // Private and writable so the sender may touch the bytes in place without changing the file.
    void *mem = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (mem == MAP_FAILED) {
        std::cerr << "Failed to map test file: " << filename << std::endl;
        close(fd);
        return nullptr;
    }
    madvise(mem, len, MADV_WILLNEED);

    // The mapping and the descriptor live until the process ends.
    return static_cast<char *>(mem);
}

std::string get_chunk_filename(std::string &encoded_filename)
{
    size_t dot = encoded_filename.find_last_of('.');
    if (dot == std::string::npos)
        return ".m";
    // clip.hevc becomes clip.mhevc: the m goes in right after the last dot.
    return encoded_filename.substr(0, dot) + ".m" + encoded_filename.substr(dot + 1);
}

void get_chunk_sizes(std::string filename, std::vector<uint64_t> &chunk_sizes)
{
    std::ifstream in(filename, std::ios::in | std::ios::binary);

    if (!in.good()) {
        if (in.eof())
            std::cerr << "Input eof before starting" << std::endl;
        else if (in.bad())
            std::cerr << "Input bad before starting" << std::endl;
        else
            std::cerr << "Input fail before starting" << std::endl;
        return;
    }

    while (!in.eof()) {
        unsigned char bytes[8];
        if (!in.read(reinterpret_cast<char *>(bytes), sizeof(bytes))) {
            // A tail shorter than one entry is no size: the whole entries before it are used.
            if (in.gcount() > 0)
                std::cerr << "Chunk-size file " << filename << " ends in " << in.gcount()
                          << " bytes that are not a whole size; they are ignored" << std::endl;
            break;
        }

        // Little-endian on disk whatever the host's order.
        uint64_t value = 0;
        // From the top byte down: 0x10 0x27 and six zeros give 0x27, then 0x2710, which is 10000.
        for (int i = 7; i >= 0; --i)
            value = (value << 8) | bytes[i];
        chunk_sizes.push_back(value);
    }
    in.close();
}

bool get_stream_format(const std::string &word, stream_format &format)
{
    static const struct {
        const char *word;
        stream_format format;
    } words[] = {
        {"hevc", stream_format::h265}, {"h265", stream_format::h265}, {"vpcc", stream_format::h265},
        {"vvc", stream_format::h266},  {"h266", stream_format::h266}, {"atlas", stream_format::atlas},
        {"vp9", stream_format::vp9},   {"av1", stream_format::av1},
    };
    for (const auto &w : words) {
        if (word == w.word) {
            format = w.format;
            return true;
        }
    }
    std::cerr << "Unsupported sender format: " << word << std::endl;
    return false;
}

bool get_vvc_state(std::string format)
{
    // An unknown word prints the error from get_stream_format and counts as not VVC.
    stream_format f = stream_format::h265;
    return get_stream_format(format, f) && f == stream_format::h266;
}

bool get_atlas_state(std::string format)
{
    return format == "atlas";
}

bool get_srtp_state(std::string srtp)
{
    return srtp == "1" || srtp == "yes" || srtp == "y" || srtp == "srtp";
}

void write_latency_results_to_file(const std::string &filename, size_t frames, float intra, float inter, float avg)
{
    std::cout << "Writing latency results into file: " << filename << std::endl;

    // Append mode puts the new line after those of earlier runs; if the file won't open, the line
    // is dropped silently.
    std::ofstream out(filename, std::ios::out | std::ios::app);
    if (!out.is_open())
        return;
    out << frames << ";" << intra << ";" << inter << ";" << avg << std::endl;
    out.close();
}

float average_ms(size_t sum, size_t count)
{
    // 0/0 in hardware is the negative NaN, which streams print as "-nan".
    if (count == 0)
        return std::numeric_limits<float>::quiet_NaN();
    // Cast before dividing, so 7 over 2 gives 3.5 and not 3; the unit is whatever sum was counted
    // in.
    return static_cast<float>(sum) / static_cast<float>(count);
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parse_hex(const std::string &hex, std::vector<uint8_t> &out)
{
    // The size of out sets the expected length, so callers size it first; this also keeps 2 * i +
    // 1 inside hex below.
    if (hex.size() != out.size() * 2)
        return false;
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = hex_value(hex[2 * i]);
        int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    return true;
}

int realtime_scheduling_setting()
{
    const char *value = std::getenv("LAGPROBE_REALTIME");
    // Just the exact text 0 switches it off; unset, empty or 00 give 1.
    return value && std::string(value) == "0" ? 0 : 1;
}

int playout_delay_setting()
{
    const char *value = std::getenv("LAGPROBE_PLAYOUT_DELAY");
    if (!value || !*value)
        return 0;
    char *end = nullptr;
    const long ms = std::strtol(value, &end, 10);
    // The whole text must be a number from 1 to 10000: 250 is kept, while 20ms, -5 and 10001 give
    // 0. So does an overflow, which strtol clamps to the limits of long.
    return *end == '\0' && ms > 0 && ms <= 10000 ? static_cast<int>(ms) : 0;
}

static bool load_hex_variable(const char *name, size_t bytes, std::vector<uint8_t> &out)
{
    const char *value = std::getenv(name);
    if (!value || !*value) {
        std::cerr << "SRTP needs " << name << " (" << bytes * 2 << " hex digits) in the environment" << std::endl;
        return false;
    }
    out.assign(bytes, 0);
    if (!parse_hex(value, out)) {
        // The message gives the name and length but not the value, which keeps key material out of
        // the log.
        std::cerr << name << " must be exactly " << bytes * 2 << " hex digits (" << bytes << " bytes)" << std::endl;
        // parse_hex may have written some bytes before a bad digit; no partial key is kept.
        out.clear();
        return false;
    }
    return true;
}

bool load_srtp_master_key(std::vector<uint8_t> &key, std::vector<uint8_t> &salt)
{
    // A bad key ends this before the salt is looked at; a bad salt leaves key filled.
    return load_hex_variable("LAGPROBE_SRTP_KEY", SRTP_MASTER_KEY_SIZE, key) &&
           load_hex_variable("LAGPROBE_SRTP_SALT", SRTP_MASTER_SALT_SIZE, salt);
}

picture_class classify_picture(const uint8_t *payload, size_t len, bool vvc, bool atlas)
{
    if (!payload)
        return picture_class::none;

    if (atlas) {
        if (len < 1)
            return picture_class::none;
        uint8_t t = payload[0] >> 1;
        // No start code here: the type is in bits 6-1 of byte 0. Types 0-15 have neither bit of
        // 0x30 set.
        if ((t & 0x30) == 0)
            return picture_class::inter;
        if ((t & 0x3F) >= 16 && (t & 0x3F) <= 29)
            return picture_class::intra;
        return picture_class::none;
    }

    if (vvc) {
        // H.266 NAL header after the start code: type in bits 7-3 of its second byte.
        // 0-6 trailing/leading pictures, 7-10 IDR, CRA and GDR.
        if (len < 6)
            return picture_class::none;
        // 0x39 >> 3 is 7, intra; 0x79 >> 3 is 15, non_vcl. The start code must be the four-byte
        // one for byte 5 to be the right one.
        uint8_t type = payload[5] >> 3;
        if (type <= 6)
            return picture_class::inter;
        if (type <= 10)
            return picture_class::intra;
        return picture_class::non_vcl;
    }

    if (len < 5)
        return picture_class::none;
    // Byte 4 is the first after a four-byte start code: 0x02 gives type 1, inter; 0x26 gives 19,
    // intra; 0x40 gives 32, non_vcl.
    uint8_t t = payload[4] >> 1;
    if ((t & 0x30) == 0)
        return picture_class::inter;
    if ((t & 0x3F) >= 16 && (t & 0x3F) <= 23)
        return picture_class::intra;
    return picture_class::non_vcl;
}
