// Translation tables (-T): one generated file per directory that lists, for
// every entry, its type letter, its ISO 9660 name (left-aligned in a field
// of 208 characters) and its host name (plus a link target or device
// numbers), in record order.
#pragma once

#include <cstdint>
#include <string>

#include "core/failure.h"
#include "core/image_tree.h"

namespace talvane {

struct run_context;

// Adds the (still empty) table entry at the head of the directory's list
// when the directory needs one; returns it, or nullptr.  Fails when the
// table would pass 4 GiB or its SUSP area cannot be built.
result<file_node*> create_translation_table(run_context& ctx, dir_node& dir);

// Fills the table's contents in the directory's final record order and
// releases the listed entries' table_line texts.  Fails when the filled
// length differs from the size the table was given.
result<> fill_translation_table(run_context& ctx, dir_node& dir, file_node& table);

// One line of the table: "%c %-208s%s" from the entry's table_line and ISO name.
std::string translation_table_line(const std::string& table_line, const std::string& iso_name);

}  // namespace talvane
