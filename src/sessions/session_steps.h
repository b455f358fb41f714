// The steps of the run that concern a previous session, as the run driver
// calls them: opening the old image, finding where the sessions start and
// what the old root carries, and merging the old session into the new tree.
// Each prints what went wrong and ends the run with its status.
#pragma once

namespace talvane {

struct run_context;

// With -M: opens the previous session image.
void open_previous_session(run_context& ctx);
// With -C alone: the new session's start.  With -M: the old primary
// volume descriptor, and the signatures on the old root.
void start_previous_session(run_context& ctx);
// With -M: the merge (with -root and -old-root), then the old image is
// closed and the relocated directories of the old session are tied up.
void merge_previous_session(run_context& ctx);

}  // namespace talvane
