#include "rockridge/susp.h"

#include "driver/run_context.h"

namespace talvane {

// Placeholder until the Rock Ridge module lands: no area.
int build_susp_area(run_context&, const std::string&, const std::string&, file_node& entry,
                    const struct stat&, int) {
    entry.rr_area.clear();
    entry.rr_area_length = 0;
    entry.rr_total_length = 0;
    return 0;
}

}  // namespace talvane
