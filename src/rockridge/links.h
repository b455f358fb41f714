// Post-layout fix-ups of Rock Ridge areas.  Once every directory has its
// extent, these edit the SUSP entries built by build_susp_area in place:
// the PX link count of directories, and the locations in the PL (parent
// link) and CL (child link) entries of relocated directories.
#pragma once

#include <cstdint>

#include "core/failure.h"
#include "core/image_tree.h"

namespace talvane {

struct run_context;

// For every directory of the sibling list starting at `first` (and below),
// unless hidden from ISO 9660: sets the PX link count of the directory's own
// entry, of its "." entry and of the ".." entry of each child directory to
// 2 + visible child directories + visible relocation placeholders.
void set_link_counts(run_context& ctx, dir_node* first);

// Completes the PL and CL entries of every directory moved into the
// relocation directory (nothing when there is none or it is hidden), then
// raises the root's link counts by one for the relocation directory's "..".
// Fails ("Unable to locate directory parent", status 1) when a relocated
// entry has no directory.
result<> patch_relocation_links(run_context& ctx);

// Finds a SUSP entry by signature in an entry's area (XA record skipped,
// walk ends at "ST" or at an entry shorter than its header); nullptr when
// absent or when the entry found runs past the end of the area.  The
// callers that write into an entry check its length first.
uint8_t* find_susp_entry(file_node& entry, char sig0, char sig1);

}  // namespace talvane
