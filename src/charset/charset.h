// Character set tables and byte-to-byte conversion through Unicode.
//
// A table maps each 8-bit code to a 16-bit Unicode value (byte_to_unicode)
// and back (unicode_to_byte_pages: the Unicode high byte selects a page of
// 256 codes, 0 meaning "no mapping").  The registry holds the 37 built-in
// code pages plus any table loaded from a mapping file; the "default" table
// is not registered and maps every byte b to U+00b.
//
// Users: Rock Ridge names (convert_char / convert_rr_name), Joliet names
// (char_to_unicode with the charset state's input), HFS names (its
// .hfs_input / .hfs_output) and ISO level 4 names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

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
};

// Registry operations.  register_charset: 0, -7 if this table is already
// registered, -14 for no table.  unregister_charset: 0, -14 if absent.
int register_charset(charset_state& cs, charset_table* table);
int unregister_charset(charset_state& cs, charset_table* table);
// Registers the built-in tables (once; later calls do nothing).
void register_builtin_charsets(charset_state& cs);
// Registered table whose name equals the text exactly, or nullptr.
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
uint8_t unicode_to_char(uint16_t u, const charset_table* table);

// Run step "character sets": registers the built-ins, loads the four named
// mapping files and selects the state's input / output / hfs_input /
// hfs_output.  An unknown name ends the run with status 1 after listing the
// known tables.
void select_charsets(run_context& ctx);

// Rock Ridge alternate-name conversion: the host name, at most max_bytes of it
// (all when max_bytes < 0), converted from the input to the output table, a
// converted "/" becoming "_".
std::string convert_rr_name(const run_context& ctx, const std::string& host_name, int max_bytes = -1);

}  // namespace talvane
