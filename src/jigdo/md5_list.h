// The MD5 list: one line per file that a jigdo download can fetch
// elsewhere, in the column layout that md5sum-style tools print with the
// size beside the digest:
//
//   columns 0-31   the MD5, 32 hexadecimal digits of either case
//   columns 32-33  separators (not read)
//   columns 34-45  the size, decimal digits right-aligned in 12 characters
//   columns 46-47  separators (not read)
//   column 48 on   the name (the mirror name of a file that matches)
//
// A line feed ends a line and is removed; nothing else is (a carriage
// return stays in the name).  The size is read from exactly its 12
// characters: each multiplies the value by ten and a digit adds to it, so
// leading blanks are leading zeros and characters past a short line's end
// count as non-digits.  An empty line, or one whose first 32 characters are
// not all hexadecimal digits, makes the list unreadable.
//
// The list is outside input: the parser takes any bytes, keeps no more than
// the entries it returns and reports a bad line by returning false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvane {

struct md5_list_entry {
    uint8_t md5[16];
    uint64_t size;
    std::string name;
    std::size_t base_offset;   // where the name's base name starts
};

// Parses one line (without its line feed).  False when the MD5 is unreadable.
bool parse_md5_line(std::string_view line, md5_list_entry& entry);

// Splits bytes into lines across any number of pieces.
class md5_list_parser {
public:
    explicit md5_list_parser(std::vector<md5_list_entry>& entries) : entries_(entries) {}
    // False at the first bad line (everything after it is ignored).
    bool feed(const char* data, std::size_t size);
    // The last line when the text does not end in a line feed.
    bool end();
    std::size_t lines() const { return lines_; }

private:
    bool line(std::string_view text);

    std::vector<md5_list_entry>& entries_;
    std::string partial_;
    std::size_t lines_ = 0;
    bool failed_ = false;
};

// Reads the whole list from a file.  False with the message in `error`:
// "cannot read from MD5 list file '%s'\n" when it cannot be opened or read,
// "cannot parse MD5 file '%s'\n" for a bad line.
bool read_md5_list_file(const std::string& path, std::vector<md5_list_entry>& entries, std::string& error);

// The base name of a path: the text after its last "/", or the whole text.
std::string_view base_name_of(std::string_view path);

// Finds the entries of a given size and base name, in list order, without
// scanning the list.
class md5_list_index {
public:
    void build(const std::vector<md5_list_entry>& entries);
    // Calls fn(entry) for each matching entry in list order until fn
    // returns true; returns whether it did.
    template <class F>
    bool find(uint64_t size, std::string_view base, F&& fn) const {
        auto [first, last] = range(size, base);
        for (std::size_t i = first; i < last; ++i)
            if (fn((*entries_)[order_[i]])) return true;
        return false;
    }

private:
    std::pair<std::size_t, std::size_t> range(uint64_t size, std::string_view base) const;

    const std::vector<md5_list_entry>* entries_ = nullptr;
    std::vector<std::size_t> order_;   // entry numbers by (size, base name, number)
};

}  // namespace talvane
