// Reproducible builds: SOURCE_DATE_EPOCH, the convention of the
// reproducible-builds community, fixes the run's time.  With it, every date
// the program makes is that time, every date is written in UTC, and host
// times that differ between two checkouts of one tree (access and change
// times, modification times later than the fixed time) do not reach the
// image.  Without it nothing changes.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace talvane {

struct run_context;

// The latest time accepted: the end of the year 9999, the last year the
// image's four-digit date fields can hold.
constexpr std::time_t LATEST_FIXED_TIME = 253402300799;

// The time a SOURCE_DATE_EPOCH text names: a decimal number of seconds
// since 1970, 0 to LATEST_FIXED_TIME, nothing else (no sign, no spaces).
std::optional<std::time_t> parse_source_date_epoch(const std::string& text);

// Reads SOURCE_DATE_EPOCH and fixes the run clock when it is set and not
// empty; a malformed value ends the run with a message and status 1.
void apply_source_date_epoch(run_context& ctx);

}  // namespace talvane
