// Sector assignment for file data: the "The File(s)" generate step walks the
// tree, gives every entry its extent (directories and dot entries take their
// directory's extent; hard links share the first copy's data; empty files
// take the current sector and occupy none) and queues the data to copy in
// the writer state's pending_files.  With sorting on, the data is re-placed by sort
// weight.  With -dvd-video the files of the top-level VIDEO_TS directory get
// the pads of its title layout, and once every file has its sectors each of
// them is checked to start where the IFO tables say (the run stops
// otherwise).
#pragma once

#include <cstdint>
#include <memory>

#include "core/fragment.h"

namespace talvane {

struct run_context;
struct dir_node;

// Walks a sibling list of directories; returns whether a DVD-Video title
// set was opened in it or below it.
result<bool> assign_file_extents(run_context& ctx, dir_node* first, bool nested);
// Re-places pending_files by sort weight (higher first; equal weights keep
// their order) and re-links the entries that share data.
result<> reorder_by_weight(run_context& ctx);

// The "The File(s)" fragment: generate step here, write step in file_copy.
std::unique_ptr<output_fragment> make_files_fragment();

// Marks an entry whose data is shared with a heavier entry (re-linked by
// reorder_by_weight).
constexpr int32_t RELINK_WEIGHT = INT32_MIN;

}  // namespace talvane
