// Unique ISO 9660 names inside one directory.
//
// resolve_name_clashes finds clashes through the name cache (caches.h:
// versions ignored, the most recently added match first) and renames, for
// every clash, the entry with the lower priority (the earlier one on a tie)
// to root + three characters 000..ZZZ + extension, the first such name not
// in use.
#pragma once

#include <vector>

#include "core/failure.h"
#include "core/image_tree.h"
#include "tree/scan_state.h"

namespace talvane {

struct run_context;

// The 33-byte record plus the name, plus the Rock Ridge bytes kept in the
// record when Rock Ridge or XA is on, each step made even.
int record_length_for(const run_context& ctx, const file_node& entry, int name_len);

// Step "unique names" of directory finishing for one directory; `listed`
// holds its entries in list order (listed_entries).  `names` is the name
// cache to use: the run's, or a thread's own.  Reads the context only.
// Fails when no unique name is left for an entry, or an entry finds itself
// in the cache.
result<> resolve_name_clashes(const run_context& ctx, dir_node& dir, const std::vector<file_node*>& listed,
                              cache_tables& names);

}  // namespace talvane
