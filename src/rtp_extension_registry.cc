// SPDX-License-Identifier: BSD-2-Clause
// The extensions a stream carries, and the SDP lines announcing them (RFC 8285 5 and 6).

#include "debug.hh"
#include "rtp_extensions.hh"

#include <cstdio>

namespace quorix::hdrext {

namespace {

// Keeps a stream's table of header extensions and turns it into SDP lines. The two public ways in
// settle an entry's kind, then share one private add that checks ranges and uniqueness, so a
// refused call leaves the table as it was. Adding and moving also keep all_fit_one_byte_ in step
// with the entries, because the block writer reads that flag to skip a sizing pass. The lookups
// and the SDP output only read the table.
struct builtin {
    std::string_view uri;
    ext_kind kind;
    uint8_t length;
};

constexpr builtin BUILTINS[] = {
    {URI_TRANSPORT_WIDE_CC, ext_kind::transport_wide_seq, 2},
    {URI_ABS_SEND_TIME, ext_kind::abs_send_time, 3},
    {URI_NTP_64, ext_kind::ntp_64, 8},
};

// ID 0 is refused in both forms because a zero byte is padding on the wire, and 15 ends a one-byte
// block.
bool id_in_range(unsigned id, ext_form form)
{
    return id >= 1 && id <= (form == ext_form::one_byte ? 14u : 255u);
}

// The one-byte header stores length - 1 in four bits, so it cannot express an empty element; a
// two-byte header has a whole length byte and can.
bool length_in_range(size_t length, ext_form form)
{
    return form == ext_form::one_byte ? length >= 1 && length <= 16 : length <= 255;
}

bool is_app(ext_kind kind)
{
    return kind == ext_kind::app_per_frame || kind == ext_kind::app_per_packet;
}

} // namespace

rtp_error_t ext_registry::add_builtin(unsigned id, ext_form form, std::string_view uri)
{
    for (const builtin &b : BUILTINS) {
        if (b.uri == uri)
            return add(id, form, uri, b.length, b.kind);
    }
    LOG_ERROR("Header extension %.*s is not one the library fills", static_cast<int>(uri.size()), uri.data());
    return RTP_INVALID_VALUE;
}

rtp_error_t ext_registry::add_app(unsigned id, ext_form form, std::string_view uri, size_t length, ext_kind kind)
{
    // A built-in kind must not get in here with a caller's length: the writer stores those fields
    // at their fixed size whatever the entry's length says.
    if (!is_app(kind)) {
        LOG_ERROR("Application header extension %u must be per frame or per packet", id);
        return RTP_INVALID_VALUE;
    }
    return add(id, form, uri, length, kind);
}

rtp_error_t ext_registry::add(unsigned id, ext_form form, std::string_view uri, size_t length, ext_kind kind)
{
    const char *form_name = form == ext_form::one_byte ? "one-byte" : "two-byte";
    // Checked on the wide types, before the casts to uint8_t below: an ID of 257 would otherwise
    // be stored as 1.
    if (!id_in_range(id, form)) {
        LOG_ERROR("Header extension ID %u is out of range for the %s form", id, form_name);
        return RTP_INVALID_VALUE;
    }
    if (!length_in_range(length, form)) {
        LOG_ERROR("Header extension %u: the %s form cannot carry %zu bytes", id, form_name, length);
        return RTP_INVALID_VALUE;
    }
    if (uri.empty()) {
        LOG_ERROR("Header extension %u has no URI", id);
        return RTP_INVALID_VALUE;
    }
    for (const ext_entry &e : entries_) {
        if (e.id == id || e.uri == uri) {
            LOG_ERROR("Header extension %u %.*s: the ID or the URI is already registered", id,
                      static_cast<int>(uri.size()), uri.data());
            return RTP_INVALID_VALUE;
        }
    }
    entries_.push_back({static_cast<uint8_t>(id), form, kind, static_cast<uint8_t>(length), std::string(uri)});
    // Judged by ID and length, not by the registered form: a two-byte entry with ID 5 and 3 bytes
    // still fits.
    all_fit_one_byte_ = all_fit_one_byte_ && fits_one_byte(static_cast<uint8_t>(id), length);
    return RTP_OK;
}

rtp_error_t ext_registry::move(std::string_view uri, unsigned id)
{
    ext_entry *found = nullptr;
    bool taken = false;
    for (ext_entry &e : entries_) {
        // The entry's own ID does not count as taken, so moving it to the ID it already has
        // succeeds.
        if (e.uri == uri)
            found = &e;
        else if (e.id == id)
            taken = true;
    }
    if (!found || taken || !id_in_range(id, found->form)) {
        LOG_ERROR("Header extension %.*s cannot move to ID %u", static_cast<int>(uri.size()), uri.data(), id);
        return RTP_INVALID_VALUE;
    }
    found->id = static_cast<uint8_t>(id);
    // Computed afresh since a move can also turn the flag back on, as when the only entry above 14
    // goes from ID 20 to 3.
    all_fit_one_byte_ = true;
    for (const ext_entry &e : entries_)
        all_fit_one_byte_ = all_fit_one_byte_ && fits_one_byte(e.id, e.length);
    return RTP_OK;
}

rtp_error_t ext_registry::set_appbits(unsigned appbits)
{
    if (appbits > 15) {
        LOG_ERROR("Two-byte header extension appbits %u do not fit in four bits", appbits);
        return RTP_INVALID_VALUE;
    }
    appbits_ = static_cast<uint8_t>(appbits);
    return RTP_OK;
}

// The pointer leads into the vector, so a later successful add may invalidate it.
const ext_entry *ext_registry::find(uint8_t id) const
{
    for (const ext_entry &e : entries_) {
        if (e.id == id)
            return &e;
    }
    return nullptr;
}

const ext_entry *ext_registry::find(ext_kind kind) const
{
    // Several application entries can share a kind; the first one registered is returned.
    for (const ext_entry &e : entries_) {
        if (e.kind == kind)
            return &e;
    }
    return nullptr;
}

std::string extmap_sdp(const ext_registry &registry)
{
    bool one_byte = false;
    bool two_byte = false;
    // The conditional picks which flag to set: IDs 3 and 20 with 2 bytes each set both, and the
    // mixed line is written.
    for (const ext_entry &e : registry.entries())
        (fits_one_byte(e.id, e.length) ? one_byte : two_byte) = true;

    std::string s = one_byte && two_byte ? "a=extmap-allow-mixed\r\n" : "";
    for (const ext_entry &e : registry.entries())
        s += "a=extmap:" + std::to_string(e.id) + " " + e.uri + "\r\n";
    return s;
}

} // namespace quorix::hdrext
