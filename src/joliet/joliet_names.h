// Joliet names: the UCS-2 conversion of host bytes through an 8-bit
// character set table, the Joliet identifier of an entry (cut at the name
// limit, no version suffix) and the order of records in a Joliet directory.
//
// Used by the Joliet tree and descriptor code, and by UDF, which names its
// files with the same conversion and lists them in the Joliet order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/image_tree.h"

namespace talvane {

struct charset_table;
struct run_context;

// The Unicode value that one host byte has in a Joliet name: bytes that do
// not map to a character of the table and back to themselves, control bytes
// (below 32) and 127 count as 0; 0, "*", "/", ":", ";", "?" and "\" become
// "_", whether the host byte or the table's value for it is one of them, and
// so does a surrogate value (U+D800 to U+DFFF); otherwise the result is the
// table's Unicode value of the byte.
uint16_t joliet_char(uint8_t c, const charset_table* table);

// Converts host bytes to UCS-2 (high byte first) into out_len bytes: output
// character i comes from input byte i (missing input bytes count as 0); if
// out_len is odd, the last byte is 0.  UTF-8 text is decoded instead (as
// for names) and padded with spaces; a character the end of the input cuts
// counts as padding.  `pairs`: characters beyond U+FFFF may be surrogate
// pairs (else "_").
void convert_to_ucs2(uint8_t* out, std::size_t out_len, const uint8_t* in, std::size_t in_len,
                     const charset_table* table, bool pairs = true);

// The first min(size, max_chars) bytes of a host name as Joliet characters.
// With the UTF-8 table the name is decoded: at most max_chars UTF-16 units;
// a character beyond U+FFFF becomes a surrogate pair when `pairs` allows it
// (never cut in half), else "_"; ASCII follows joliet_char; each byte that
// is no UTF-8 character becomes "_" and sets *invalid.
std::u16string joliet_characters(const std::string& host_name, std::size_t max_chars,
                                 const charset_table* table, bool pairs = true, bool* invalid = nullptr);

// Fills entry.joliet_units and entry.joliet_record_length ("." and ".." have
// the one-byte identifiers 0 and 1: record length 34).
void make_joliet_name(const run_context& ctx, file_node& entry);

// The Joliet characters of an entry's name (not "." or ".."), at most
// `limit` units: the name its directory settled on when it had to be made
// unique, else the conversion of its host (or Macintosh) name; invalid
// UTF-8 is reported.  UDF names are made from the same characters.
std::u16string joliet_name_units(const run_context& ctx, const file_node& entry, std::size_t limit);

// Names made from host text with bytes that are no UTF-8 (each written as
// "_") must still differ from the other names of their directory: such a
// name that equals another one gets "~1", "~2", ... before its extension,
// cut to fit the name limit; the first of several alike keeps its name.
// `entries` are a directory's entries with their Joliet names; every later
// name of a renamed entry (UDF's too) is the new one.
void make_replaced_names_unique(run_context& ctx, const std::vector<file_node*>& entries);

// The first Joliet character of an entry's name that stands for a ";" of
// its host (or Macintosh) name, npos when none does: for an 8-bit table the
// host byte's index, for UTF-8 the index in UTF-16 units.
std::size_t first_semicolon_unit(const run_context& ctx, const file_node& entry);

// Record order of a Joliet directory (negative: a first).  "." first, then
// "..", then (with dvd_video) "VIDEO_TS.IFO", then character by character: a
// ";" at the same place in both makes them equal, a ";" in one only sorts
// that one first (the place of a UTF-8 name's ";" counts in characters, see
// first_semicolon_unit), other characters compare by their UCS-2 values, and
// a name that ends first sorts first.  Both entries must have their Joliet names.
// With `semicolons` false the names are known to hold no ";" (see
// semicolons_matter) and compare by their units alone.
int compare_joliet_records(const run_context& ctx, const file_node& a, const file_node& b,
                           bool dvd_video, bool semicolons = true);

// Whether a directory's sort must look for ";" in its names: always for
// 8-bit host names; for UTF-8 names (where finding one's place takes a walk
// of the name) only when one of `entries` holds a ";".
bool semicolons_matter(const run_context& ctx, const std::vector<file_node*>& entries);

}  // namespace talvane
