// Unique ISO 9660 names inside one directory.
//
// iso_name_index finds entries by ISO name the way the name cache does:
// names are compared up to their ";" and match when both tails are good
// ends (nothing, or ";" and a version 1..32767 of at most five digits); the
// most recently added matching entry is found first.
//
// resolve_name_clashes renames, for every clash, the entry with the lower
// priority (the earlier one on a tie) to root + three characters 000..ZZZ +
// extension, the first such name not in use.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tree/tree.h"

namespace talvane {

struct run_context;

class iso_name_index {
public:
    void add(file_node* entry);
    // Removes the entry (under its current ISO name); false if it was absent.
    bool remove(file_node* entry);
    file_node* find(std::string_view iso_name) const;
    void clear() { by_prefix_.clear(); }

private:
    std::unordered_map<std::string, std::vector<file_node*>> by_prefix_;
};

// The 33-byte record plus the name, plus the Rock Ridge bytes kept in the
// record when Rock Ridge or XA is on, each step made even.
int record_length_for(const run_context& ctx, const file_node& entry, int name_len);

// Step "unique names" of directory finishing for one directory.
void resolve_name_clashes(run_context& ctx, dir_node& dir);

}  // namespace talvane
