#include "hfs/hfs_state.h"

#include "hfs/apple_time.h"

namespace talvane {

hfs_control& prepare_hfs_control(run_context& ctx) {
    hfs_control& c = ctx.state<hfs_state>().control;
    c.now = ctx.clock.now;
    c.zone_offset = mac_zone_offset(ctx.clock);
    return c;
}

}  // namespace talvane
