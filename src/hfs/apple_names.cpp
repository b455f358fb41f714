#include "hfs/apple_names.h"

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
                        const charset_table* to) {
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
        dest[out++] = static_cast<char>((from && to) ? convert_char(byte, from, to) : byte);
        ++i;
    }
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
