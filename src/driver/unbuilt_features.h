// Features that this version of talvane does not build yet.  A run that asks
// for one stops before anything is written, instead of producing an image
// that silently lacks what was asked for.
#pragma once

namespace talvane {

struct run_context;

// Stops the run with status 1 and a message naming the first requested
// feature that is not available.
void refuse_unbuilt_features(const run_context& ctx);

}  // namespace talvane
