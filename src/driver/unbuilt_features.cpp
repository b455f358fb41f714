#include "driver/unbuilt_features.h"

#include "core/messages.h"
#include "core/run_context.h"

namespace talvane {

void refuse_unbuilt_features(const run_context& ctx) {
    const settings& o = ctx.opts;
    const char* feature = nullptr;
    if (o.udf)
        feature = "UDF (-udf, -dvd-video, -allow-limited-size)";
    if (feature) fatal_plain(1, "%s: this version cannot build %s yet.\n", program_name().c_str(), feature);
}

}  // namespace talvane
