// Character set tables and byte-to-byte conversion through Unicode.
//
// A table maps each 8-bit code to a 16-bit Unicode value (byte_to_unicode)
// and back (unicode_to_byte_pages: the Unicode high byte selects a page of
// 256 codes, 0 meaning "no mapping").  The registry holds the 37 built-in
// code pages plus any table loaded from a mapping file; the "default" table
// is not registered and maps every byte b to U+00b.
//
// Beside the 8-bit tables the registry holds "utf-8" (alias "utf8"): host
// names in UTF-8, decoded character by character (next_host_char) into
// Unicode code points.  Its 8-bit maps cover ASCII only, so byte-wise users
// see every other byte as unmapped; the name converters decode it instead.
//
// Users: Rock Ridge names (convert_name with the input and output tables), Joliet names
// (char_to_unicode with the charset state's input), HFS names (its
// .hfs_input / .hfs_output) and ISO level 4 names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/failure.h"

namespace talvane {

struct charset_state;
struct run_context;
class line_reader;

struct charset_table {
    std::string charset;   // the table's name
    // Reverse map: page[u >> 8][u & 0xff] = 8-bit code, 0 = no mapping.
    std::array<std::unique_ptr<std::array<uint8_t, 256>>, 256> unicode_to_byte_pages;
    // Forward map: 8-bit code -> Unicode value (0 = undefined, except for code 0).
    std::array<uint16_t, 256> byte_to_unicode{};
    charset_table* next = nullptr;   // next table in the registry
    bool utf8 = false;               // the "utf-8" table: multi-byte characters
};

// The name of the UTF-8 table and the other name it answers to.
constexpr const char* UTF8_CHARSET = "utf-8";
constexpr const char* UTF8_CHARSET_ALIAS = "utf8";

inline bool is_utf8(const charset_table* table) { return table && table->utf8; }

// Registry operations.  register_charset: 0, -7 if this table is already
// registered, -14 for no table.  unregister_charset: 0, -14 if absent.
int register_charset(charset_state& cs, charset_table* table);
int unregister_charset(charset_state& cs, charset_table* table);
// Registers the built-in tables (once; later calls do nothing): "utf-8"
// first, so that it is listed last, then the 8-bit code pages.
void register_builtin_charsets(charset_state& cs);
// Registered table whose name equals the text exactly ("utf8" also finds
// the "utf-8" table), or nullptr.
charset_table* find_charset(const charset_state& cs, const std::string& name);
// Prints every registered name, one per line, to the error stream.
void list_charsets(const charset_state& cs);
// Mapping-file lines count up to this many bytes.
constexpr std::size_t CHARSET_MAP_LINE = 1024;
// The parsing core of a mapping file: a table (reverse pages built, no name)
// from its lines ("code value" in hexadecimal, "#" starts a comment), or
// nullptr when no line was accepted.
std::unique_ptr<charset_table> parse_charset_map(line_reader& lines);
// Makes a table from a mapping file and registers it under the file name.
// Nothing happens when the name is empty, already registered, the file
// cannot be opened, or no line of it was accepted.
void load_charset_file(charset_state& cs, const std::string& name);
// The "default" table (byte b <-> U+00b).
const charset_table* default_charset(charset_state& cs);

// Builds the reverse pages of a table from its forward map.
void build_reverse_pages(charset_table& table);

// Byte in `from` -> byte in `to` through Unicode; "_" when `to` has no code
// for the character.  Same table: the byte itself.
uint8_t convert_char(uint8_t c, const charset_table* from, const charset_table* to);
// Byte -> Unicode value in a table.
inline uint16_t char_to_unicode(uint8_t c, const charset_table* table) {
    return table->byte_to_unicode[c];
}
// Unicode value -> byte in a table, 0 when there is none.
inline uint8_t unicode_to_char(uint16_t u, const charset_table* table) {
    const auto& page = table->unicode_to_byte_pages[u >> 8];
    return page ? (*page)[u & 0xff] : 0;
}

// Run step "character sets": registers the built-ins, loads the four named
// mapping files and selects the state's input / output / hfs_input /
// hfs_output.  Fails on an unknown name (status 1), the text listing the
// known tables.
result<> select_charsets(run_context& ctx);

// True when the environment's locale (LC_ALL, LC_CTYPE, LANG) has the
// codeset UTF-8; the program's own locale stays "C".
bool locale_is_utf8();
// Host names as they are read: when no -input-charset was given on a UTF-8
// system, the first name that holds valid multi-byte UTF-8 prints, once (at
// verbosity 1 and more), "Warning: file names look like UTF-8 but are read
// as cp437; use -input-charset utf-8 for correct Joliet, UDF and HFS names".
void watch_for_utf8_names(run_context& ctx, const std::string* names, std::size_t count);

// One character of a host name.  For an 8-bit table: one byte and the
// table's value for it (0 when the table has none).  For the UTF-8 table: a
// well-formed sequence of 1 to 4 bytes and its code point, or, for a byte
// that starts none (a stray continuation byte, a truncated, overlong or
// surrogate sequence, a value above U+10FFFF), that one byte with valid
// false and code 0.
struct host_char {
    uint32_t code = 0;
    uint8_t size = 1;
    bool valid = true;
};
host_char decode_utf8(const uint8_t* p, std::size_t left);
// The character at p (left > 0 bytes remain).
inline host_char next_host_char(const uint8_t* p, std::size_t left, const charset_table* table) {
    if (table->utf8) {
        if (*p < 0x80) return host_char{*p, 1, true};
        // Two bytes (Latin, Greek, Cyrillic, ...) and the common three-byte
        // forms (E1..EC, EE, EF: no overlong or surrogate range) inline.
        if (*p >= 0xC2 && *p <= 0xDF && left >= 2 && (p[1] & 0xC0) == 0x80)
            return host_char{static_cast<uint32_t>((*p & 0x1F) << 6 | (p[1] & 0x3F)), 2, true};
        if (*p >= 0xE1 && *p <= 0xEF && *p != 0xED && left >= 3 && (p[1] & 0xC0) == 0x80 &&
            (p[2] & 0xC0) == 0x80)
            return host_char{static_cast<uint32_t>((*p & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3,
                             true};
        return decode_utf8(p, left);
    }
    return host_char{table->byte_to_unicode[*p], 1, true};
}
// Whether a whole text is well-formed UTF-8.
bool valid_utf8(const uint8_t* p, std::size_t size);
// Number of characters of a text in a table (bytes for an 8-bit table; for
// UTF-8 each invalid byte counts as one).
std::size_t host_char_count(const uint8_t* p, std::size_t size, const charset_table* table);

// A code point in a table: its UTF-8 bytes for the UTF-8 table, the table's
// byte for an 8-bit table, "_" when it has none.  encode_in_charset writes
// the 1 to 4 bytes to `out` and returns their number.
std::size_t encode_in_charset(uint32_t code, const charset_table* table, uint8_t* out);
void append_in_charset(std::string& out, uint32_t code, const charset_table* table);
// The UTF-8 form of a code point (at most U+10FFFF): 1 to 4 bytes.
std::size_t encode_utf8(uint32_t code, uint8_t* out);

// One ASCII letter that stands for a Latin letter with diacritics (U+00C0 to
// U+017F: "e" for U+00E9, "O" for U+00D8), or 0 when there is none.
uint8_t ascii_transliteration(uint32_t code);

// A name is converted from `from` to `to`, a converted "/" becoming "_".  Same tables: bytes are copied.  Between two
// 8-bit tables: convert_char per byte.  Otherwise character by character
// through the code point (append_in_charset); each byte that is no UTF-8
// character becomes "_" and sets *invalid.  max_bytes < 0: the whole name,
// else at most that many input bytes.
std::string convert_name(std::string_view name, const charset_table* from, const charset_table* to,
                         bool* invalid = nullptr, int max_bytes = -1);

// The warning for a host name that is not valid UTF-8, once per host path
// however many names are made from it (verbosity 1 and up).
void report_invalid_utf8(const run_context& ctx, const std::string& host_path);

}  // namespace talvane
