// The extension mapping of Finder types and creators (option -map): a table
// of name endings, each with a TYPE and a CREATOR, and a default entry for
// every other name (-hfs-type, -hfs-creator, or the mapping file's "*" line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace talvane {

struct type_map_entry {
    std::string extension;
    char type[5] = {};
    char creator[5] = {};
    uint16_t finder_flags = 0;
};

// One line of a mapping file: an extension word, one more word, then the
// CREATOR and the TYPE, each four characters between one-character quotes
// (the items "%s%*s%*1s%c%c%c%c%*1s%*1s%c%c%c%c%*1s" scan).  Returns 1 with
// the fields filled, 0 for a line to skip (blank, or a comment starting with
// "#"), -1 for a line that does not scan.
int parse_map_line(std::string_view line, std::string& extension, char creator[4], char type[4]);

class type_map {
public:
    type_map_entry default_entry;

    // The default entry's codes: up to 4 characters each, space padded.
    void set_defaults(std::string_view type, std::string_view creator);
    void add(type_map_entry entry);
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    void clear();

    // The entry whose extension ends the name (compared without regard to
    // ASCII case), searched from the last entry found onwards and wrapping
    // around, so the first such entry in that order; the default entry when
    // none matches.  The entry found becomes the new starting point.
    const type_map_entry& lookup(std::string_view name);

private:
    std::vector<type_map_entry> entries_;
    std::size_t shortest_ = 0;
    std::size_t last_ = 0;
    // Lower-cased extension -> its entries in table order; the distinct
    // extension lengths, ascending.
    std::unordered_map<std::string, std::vector<std::size_t>> by_extension_;
    std::vector<std::size_t> lengths_;
};

// Reads a mapping file into the map.  Returns false when it cannot be
// opened; a line that does not scan prints
// "error scanning afpfile %s - continuing" and is skipped.
bool read_map_file(const std::string& path, type_map& map);

}  // namespace talvane
