// The file-layout plan and "The File(s)" fragment.  The generate step
// collects the files once, in directory order (directories and dot entries
// take their directory's extent; an entry whose host file was met before
// shares that file's data; an empty file takes the sector the directory
// order has reached and occupies none; an entry placed earlier -- boot
// catalog, previous session -- keeps its extent), orders them by sort
// weight when sorting (higher first; equal weights keep their order), and
// places them once under a placement policy: the writer's own (each file
// followed by its DVD-Video pad), or the one a file-layout feature (the HFS
// hybrid) supplies, which may place the plan again when it rebuilds.  Every
// placement relinks the entries that share data.  With -dvd-video the files
// of the top-level VIDEO_TS directory get the pads of its title layout, and
// once every file has its sectors each of them is checked to start where
// the IFO tables say (the run stops otherwise).
#pragma once

#include <cstdint>
#include <memory>

#include "core/fragment.h"

namespace talvane {

struct run_context;
struct dir_node;
class placement_policy;

// Collects the files of a sibling list of directories into the writer
// state's plan (pending_files and shared); returns whether a DVD-Video
// title set was opened in it or below it.  Fails on a directory entry
// without its directory, a file its title layout cannot pad, or an image
// too large.
result<bool> assign_file_extents(run_context& ctx, dir_node* first, bool nested);
// Orders the plan's files by sort weight (higher first; equal weights keep
// their order).
void order_by_weight(run_context& ctx);
// The writer's placement policy: from the first sector free for file data,
// each file followed by its DVD-Video pad.
const placement_policy& writer_placement(const run_context& ctx);
// Places the plan's files in their order under `policy` (each file's
// pad_sectors set to the policy's pad), relinks the entries that share
// their data, and sets next_free_sector to the sector after the last file.
// Fails when the image would grow too large.
result<> place_planned_files(run_context& ctx, const placement_policy& policy);
// Collects, orders and places the files without a file-layout feature
// (what "The File(s)" generate step does for a plain image).
result<> lay_out_files(run_context& ctx);

// The "The File(s)" fragment: generate step here, write step in file_copy.
std::unique_ptr<output_fragment> make_files_fragment();

// Marks an entry whose data is shared with a heavier entry (relinked by
// the placement).
constexpr int32_t RELINK_WEIGHT = INT32_MIN;
// start_sector of a planned file until the plan is placed.
constexpr uint32_t UNPLACED_SECTOR = UINT32_MAX;

}  // namespace talvane
