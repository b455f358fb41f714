// The Joliet view of the image tree: the same directories and entries in
// Joliet order (joliet_entries / joliet_next), with their own directory
// sizes, extents, path table numbers and path tables, and the writer of the
// Joliet directory extents.  A multi-extent file is written as the same
// consecutive records as in its ISO 9660 directory.
//
// An entry with further extents (file_node::next_extent, a multi-extent file
// of a previous session) gets one record per extent, all of its name.
//
// Entries and directories marked HIDE_JOLIET are left out.  Directories that
// deep-directory relocation moved into the relocation directory appear at
// their place before relocation: their placeholder in the original parent
// stands for them, and their ".." and path table parent is that parent.
#pragma once

#include <cstdint>
#include <vector>

#include "core/failure.h"
#include "core/image_tree.h"

namespace talvane {

struct run_context;
class output_sink;

// Names, record lengths, Joliet order, directory sizes and the path table
// size of the whole tree; returns the number of name clashes (each one
// reported with "Error: %s and %s have the same Joliet name\n").  Runs after
// the ISO 9660 tree is finished.  `on_listed`, when given, is called for
// each directory as soon as its list is made, with the listed entries in
// Joliet order ("." and ".." first), while they are at hand.
using joliet_listed_fn = void (*)(run_context& ctx, dir_node& dir, const std::vector<file_node*>& in_order);
int finish_joliet_tree(run_context& ctx, joliet_listed_fn on_listed = nullptr);

// "Joliet directory tree" size step: Joliet numbers (depth-first, root 1) and
// extents of the visible directories, from ctx.next_free_sector on.
result<> assign_joliet_extents(run_context& ctx);

// "Joliet path table" generate step: both tables into the Joliet state, in path
// table order (the numbers are renumbered to that order).  Fails when a
// directory is missing from the tables, a parent number passes 65535 or the
// tables have no room for their records.
result<> build_joliet_path_tables(run_context& ctx);

// The records of one Joliet directory extent, padded to whole sectors.
// Fails when a record does not fit the extent or its directory is unknown.
result<std::vector<uint8_t>> build_joliet_directory(run_context& ctx, const dir_node& dir);

// "Joliet directory tree" write step; fails as build_joliet_directory does,
// with nothing written of the directory after the record that failed.
result<> write_joliet_directories(run_context& ctx, output_sink& sink);

}  // namespace talvane
