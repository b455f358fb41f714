// The UDF view of the image tree: which directories and entries it holds,
// their names, the sectors of their file entries, and the writing of the
// directory and file entries.
//
// The UDF tree is the Joliet tree: the same directories in the same walk
// order, each listing its entries in Joliet order; entries and directories
// hidden from Joliet are left out (a hidden file still gets a file entry,
// so that the counts agree with the sectors), the relocation directory is
// not listed and the directories in it appear where they were before the
// move.  Names are those of Joliet, cut at the Joliet limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/failure.h"
#include "core/image_tree.h"
#include "udf/udf_state.h"

namespace talvane {

struct run_context;
class output_sink;

// The encoded UDF identifier of an entry (OSTA compressed Unicode of its
// name, at most UDF_MAX_IDENTIFIER bytes); returns its length.  A name
// whose encoded form would be longer is cut to the longest prefix that fits.
std::size_t udf_identifier(const run_context& ctx, const file_node& entry, uint8_t (&out)[512]);
// Whether the name of the entry has to be cut to fit a UDF identifier.
bool udf_name_is_cut(const run_context& ctx, const file_node& entry);

// Before layout: warns about every name that UDF has to cut and reports
// names that become equal in one directory by the cut ("Error: %s and %s
// have the same UDF name\n").  Returns the number of such clashes.
int check_udf_names(run_context& ctx);

// Called by the Joliet sort for each directory as its list is made (the
// entries in Joliet order): notes the directory's listed entries, its
// identifier bytes and links while the entries are at hand.
void note_udf_directory(run_context& ctx, dir_node& dir, const std::vector<file_node*>& in_order);

// "UDF directory tree" size step: file entry sectors of the directories,
// each followed by its identifiers, from ctx.next_free_sector on.  Fails
// (status 1) for a file too large for a UDF file entry, or an image too
// large.
result<> allocate_udf_directories(run_context& ctx);
// "UDF file entries" size step: one file entry sector per non-directory.
result<> allocate_udf_file_entries(run_context& ctx);

// The matching write steps.  They fail (status 255, nothing more written)
// when the sectors or counts disagree with what the size steps placed, or
// a file's data lies before the partition; the directories also fail
// (status 1) for a relocated directory whose entry cannot be found.
result<> write_udf_directories(run_context& ctx, output_sink& sink);
result<> write_udf_file_entries(run_context& ctx, output_sink& sink);

}  // namespace talvane
