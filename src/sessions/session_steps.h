// The steps of the run that concern a previous session, as the run driver
// calls them: opening the old image, finding where the sessions start and
// what the old root carries, and merging the old session into the new tree.
// Each returns what went wrong as its failure, for the driver to report.
#pragma once

#include "core/failure.h"

namespace talvane {

struct run_context;

// With -M: opens the previous session image; fails when it cannot be
// opened or is the output itself.
result<> open_previous_session(run_context& ctx);
// With -C alone: the new session's start.  With -M: the old primary
// volume descriptor, and the signatures on the old root.  Fails on a bad
// -C value, a missing or unreadable old descriptor or old root.
result<> start_previous_session(run_context& ctx);
// With -M: the merge (with -root and -old-root), then the old image is
// closed and the relocated directories of the old session are tied up.
// Fails when the merge cannot go on.
result<> merge_previous_session(run_context& ctx);

}  // namespace talvane
