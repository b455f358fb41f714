#include "driver/unbuilt_features.h"

#include "core/messages.h"
#include "core/run_context.h"

namespace talvane {

void refuse_unbuilt_features(const run_context& ctx) {
    // Every feature the options name is built.  A feature given an option
    // before it is built is refused here: "%s: this version cannot build %s
    // yet.\n" (program name, the feature), status 1, before anything is
    // written.
    (void)ctx;
}

}  // namespace talvane
