// HFS names and Finder codes made from host names and Apple headers.
#pragma once

#include <cstddef>
#include <string_view>

namespace talvane {

struct charset_table;

// The HFS name of a host name, at most `max` bytes, NUL-terminated in `dest`
// (room for max + 1 bytes).  "%xx" and ":xx" with two hexadecimal digits
// that decode to a non-zero byte stand for that byte; any other "%" or ":"
// becomes "%"; every other character is converted from `from` to `to` ("_"
// when `to` has no equivalent).  Null tables copy the bytes unchanged.  With
// a UTF-8 table on either side the characters are code points: `max` counts
// the bytes written, a character is never cut, and each byte that is no
// UTF-8 character becomes "_" and sets *invalid.  The result never holds
// ":" (the HFS path separator): a ":" that an escape ("%3A", ":3a") or the
// conversion makes becomes "%", as a plain one does.
void hfs_name_from_host(char* dest, std::string_view source, std::size_t max, const charset_table* from,
                        const charset_table* to, bool* invalid = nullptr);

// Copies at most `max` bytes of `source` (stopping at a NUL byte) into `dest`
// (room for max + 1 bytes), ":" replaced by "%"; no character set conversion.
void hfs_name_copy(char* dest, std::string_view source, std::size_t max);

// A Finder type or creator code: four spaces, then up to four bytes of
// `source` (stopping at a NUL byte); `dest` holds 4 bytes and a NUL.
void set_finder_code(char* dest, std::string_view source);

// True when `text` at `pos` holds two hexadecimal digits that decode to a
// non-zero byte (stored in `value`).
bool hex_escape_at(std::string_view text, std::size_t pos, unsigned char& value);

}  // namespace talvane
