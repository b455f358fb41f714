#include "driver/unbuilt_features.h"

#include "core/messages.h"
#include "core/run_context.h"

namespace talvane {

void refuse_unbuilt_features(const run_context& ctx) {
    const settings& o = ctx.opts;
    const char* feature = nullptr;
    if (o.hfs)
        feature = "Apple/HFS hybrid images (-hfs and the HFS options)";
    else if (!o.prep_boot.empty() || o.chrp_boot)
        feature = "PReP/CHRP boot partitions (-prep-boot, -chrp-boot)";
    if (feature) fatal_plain(1, "%s: this version cannot build %s yet.\n", program_name().c_str(), feature);
}

}  // namespace talvane
