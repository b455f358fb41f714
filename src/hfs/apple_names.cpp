#include "hfs/apple_names.h"

#include <algorithm>
#include <cstring>

#include "charset/charset.h"
#include "core/encoding.h"

namespace talvane {

bool hex_escape_at(std::string_view text, std::size_t pos, unsigned char& value) {
    if (pos + 2 > text.size()) return false;
    const int hi = hex_digit_value(text[pos]);
    const int lo = hex_digit_value(text[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    value = static_cast<unsigned char>(hi * 16 + lo);
    return value != 0;
}

void hfs_name_from_host(char* dest, std::string_view source, std::size_t max, const charset_table* from,
                        const charset_table* to, bool* invalid) {
    // Between two 8-bit tables each byte is one character; with UTF-8 on
    // either side a character may take several bytes, and the limit counts
    // what is written (one byte per character of a Macintosh table).
    const bool by_char = from && to && (from->utf8 || to->utf8);
    // The name ends at a zero byte; no character is read across it.
    const std::size_t end = by_char ? std::min(source.size(), source.find('\0')) : source.size();
    std::size_t out = 0;
    std::size_t i = 0;
    while (out < max && i < source.size() && source[i] != '\0') {
        const char c = source[i];
        if (c == '%' || c == ':') {
            unsigned char decoded = 0;
            if (hex_escape_at(source, i + 1, decoded)) {
                dest[out++] = static_cast<char>(decoded);
                i += 3;
                continue;
            }
        }
        const unsigned char byte = (c == ':') ? '%' : static_cast<unsigned char>(c);
        if (!by_char || byte < 0x80) {
            dest[out++] = static_cast<char>((from && to) ? convert_char(byte, from, to) : byte);
            ++i;
            continue;
        }
        const auto* p = reinterpret_cast<const uint8_t*>(source.data()) + i;
        const host_char hc = next_host_char(p, end - i, from);
        i += hc.size;
        uint8_t piece[4] = {'_'};
        std::size_t size = 1;
        if (!hc.valid) {
            if (invalid) *invalid = true;
        } else {
            size = encode_in_charset(hc.code, to, piece);
        }
        if (out + size > max) break;   // a character is never cut
        for (std::size_t k = 0; k < size; ++k) dest[out++] = static_cast<char>(piece[k]);
    }
    // ':' separates the components of HFS paths and is in no name: one
    // that an escape or the character set conversion made becomes '%', as
    // a plain ':' does.
    std::replace(dest, dest + out, ':', '%');
    dest[out] = '\0';
}

void hfs_name_copy(char* dest, std::string_view source, std::size_t max) {
    std::size_t out = 0;
    for (; out < max && out < source.size() && source[out] != '\0'; ++out)
        dest[out] = source[out] == ':' ? '%' : source[out];
    dest[out] = '\0';
}

void set_finder_code(char* dest, std::string_view source) {
    std::memcpy(dest, "    ", 4);
    for (std::size_t i = 0; i < 4 && i < source.size() && source[i] != '\0'; ++i) dest[i] = source[i];
    dest[4] = '\0';
}

}  // namespace talvane
