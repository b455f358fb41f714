// Macintosh dates.  HFS and the Apple file formats count seconds from 1904
// (AppleSingle/AppleDouble version 2: from 2000) in local time; the offset
// of the run's zone from UTC is taken once from the run's clock.
#pragma once

#include <cstdint>
#include <ctime>

namespace talvane {

struct run_clock;

// Seconds east of UTC of the clock's zone at the clock's time (0 for UTC).
long mac_zone_offset(const run_clock& clock);

constexpr int64_t MAC_EPOCH_TO_UNIX = 2082844800;   // 1904-01-01 to 1970-01-01
constexpr int64_t V2_EPOCH_TO_UNIX = 946684800;     // 1970-01-01 to 2000-01-01

inline std::time_t mac_to_unix_time(uint32_t t, long zone_offset) {
    return static_cast<std::time_t>(static_cast<int64_t>(t) - zone_offset - MAC_EPOCH_TO_UNIX);
}
// Version 2 dates are signed seconds from 2000.
inline std::time_t v2_to_unix_time(uint32_t t, long zone_offset) {
    return static_cast<std::time_t>(static_cast<int64_t>(static_cast<int32_t>(t)) - zone_offset +
                                    V2_EPOCH_TO_UNIX);
}
// The 32-bit Macintosh form (it wraps in 2040 as HFS dates do).
inline uint32_t unix_to_mac_time(std::time_t t, long zone_offset) {
    return static_cast<uint32_t>(static_cast<int64_t>(t) + zone_offset + MAC_EPOCH_TO_UNIX);
}

}  // namespace talvane
