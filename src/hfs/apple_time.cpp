/*
 * Turns the clock's zone offset from minutes into seconds: 90 gives 5400.
 */
#include "hfs/apple_time.h"

#include "core/clock.h"

namespace talvane {

long mac_zone_offset(const run_clock& clock) {
    return static_cast<long>(clock.civil(clock.now).offset_minutes) * 60;
}

}  // namespace talvane
