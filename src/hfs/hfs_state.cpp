/*
 * Copies the run's clock into the HFS control block, and formats builder messages into its error
 * text through a fixed buffer that cuts long ones.
 */
#include "hfs/hfs_state.h"

#include <cstdarg>
#include <cstdio>

#include "hfs/apple_time.h"

namespace talvane {

hfs_control& prepare_hfs_control(run_context& ctx) {
    hfs_control& c = ctx.state<hfs_state>().control;
    c.now = ctx.clock.now;
    c.zone_offset = mac_zone_offset(ctx.clock);
    return c;
}

void set_hfs_error_text(hfs_control& control, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    control.error_text = text;
}

}  // namespace talvane
