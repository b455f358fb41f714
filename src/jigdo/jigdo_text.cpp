/*
 * Renders the text of a .jigdo file from digests, byte counts and the template's entry list. The
 * two dump functions turn digests into characters and report oversized input as a failure; append
 * unwraps their results and TALVANE_TRY passes a failure on to the caller. jigdo_file_pieces
 * gathers text in one string and gives it to a callback, while jigdo_file_text runs the same code
 * with a callback that joins the pieces.
 */
#include "jigdo/jigdo_text.h"

#include <cinttypes>
#include <cstdio>
#include <new>


namespace talvane {

// The high half of a byte comes first, so 0x3f gives "3f". Zero bytes give an empty string, not a
// failure.
result<std::string> hex_dump(const uint8_t* data, std::size_t size) {
    if (size > 1023) return plain_failure(1, "hex_dump: Buffer too small!\n");
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

result<std::string> base64_dump(const uint8_t* data, std::size_t size) {
    if (size > 1535) return plain_failure(1, "base64_dump: Buffer too small!\n");
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Rounds up to whole characters: 16 bytes are 128 bits, and (128 + 5) / 6 is 22.
    out.reserve((size * 8 + 5) / 6);
    // Bits already written out are shifted off the top or masked away; at most 12 low bits matter
    // at a time, so 32 are enough for input of any accepted size.
    uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < size; ++i) {
        bits = (bits << 8) | data[i];
        count += 8;
        while (count >= 6) {
            count -= 6;
            out.push_back(alphabet[(bits >> count) & 63]);
        }
    }
    // Left-over bits are moved to the top of a last character: 16 bytes give 21 characters and
    // leave 2 bits, which are shifted left by 4 for the 22nd.
    if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 63]);
    return out;
}

namespace {

// Appends the text of a dump to `t`.
result<> append(std::string& t, result<std::string> text) {
    if (!text) return std::move(text).error();
    t += *text;
    return {};
}

}  // namespace

result<> jigdo_file_pieces(const jigdo_description& d, const std::vector<template_entry>& entries,
                           const std::vector<jigdo_mapping>& mappings,
                           const std::function<result<>(std::string_view)>& emit) {
    std::string t;
    char line[256];
    t += "# JigsawDownload\n";
    t += "# See http://atterer.org/jigdo/ for details about jigdo\n";
    t += "# Made by talvane, the ISO 9660 image builder (see its README)\n\n";
    t += "[Jigdo]\n";
    t += "Version=1.1\n";
    t += "Generator=VTX/1.18\n\n";
    t += "[Image]\n";
    t += "Filename=" + d.image_name + "\n";
    t += std::string("Template=") + JIGDO_TEMPLATE_URL + d.template_path + "\n";
    t += "Template-MD5Sum=";
    TALVANE_TRY(append(t, base64_dump(d.template_md5, MD5_LENGTH)));
    t += " \n";
    t += "# Template Hex MD5sum ";
    TALVANE_TRY(append(t, hex_dump(d.template_md5, MD5_LENGTH)));
    t += "\n";
    std::snprintf(line, sizeof line, "# Template size %" PRIu64 " bytes\n", d.template_bytes);
    t += line;
    t += "# Image Hex MD5Sum ";
    TALVANE_TRY(append(t, hex_dump(d.image_md5, MD5_LENGTH)));
    t += "\n";
    t += "# Image Hex SHA1Sum ";
    TALVANE_TRY(append(t, hex_dump(d.image_sha1, SHA1_LENGTH)));
    t += "\n";
    std::snprintf(line, sizeof line, "# Image size %" PRIu64 " bytes\n\n", d.image_bytes);
    t += line;
    t += "[Parts]\n";
    for (const template_entry& e : entries) {
        // Stored runs get no line, because their bytes are in the template itself.
        if (e.kind != template_entry::REFERENCED_FILE) continue;
        TALVANE_TRY(append(t, base64_dump(e.md5, MD5_LENGTH)));
        t += '=';
        try {
            t += jigdo_listed_name(mappings, e.mirror_name);
        } catch (const std::bad_alloc&) {
            return plain_failure(1, "Failed to malloc new filename; abort!\n");
        }
        t += '\n';
        // The parts go out in pieces: the text of a large image is never
        // held whole.
        if (t.size() >= 64 * 1024) {
            // The size is tested after a complete line, so a piece ends at a line end and may
            // exceed 64 KiB by part of a line. The callback sees a view of t, which is cleared
            // next, so it must use or copy the bytes before it returns.
            TALVANE_TRY(emit(t));
            t.clear();
        }
    }
    t += "\n[Servers]\n";
    // Reached even with no referenced files or just after a flush; the last piece then still
    // carries the [Servers] section.
    return emit(t);
}

result<std::string> jigdo_file_text(const jigdo_description& d, const std::vector<template_entry>& entries,
                                    const std::vector<jigdo_mapping>& mappings) {
    std::string text;
    TALVANE_TRY(jigdo_file_pieces(d, entries, mappings, [&text](std::string_view piece) -> result<> {
        text.append(piece);
        return {};
    }));
    return text;
}

}  // namespace talvane
