/*
 * Turns the SOURCE_DATE_EPOCH text into a time and fixes the run clock to it, or ends the run when
 * the text is malformed.
 */
#include "driver/fatal.h"
#include "driver/reproducible.h"

#include <algorithm>
#include <cstdlib>

#include "core/messages.h"
#include "core/run_context.h"

namespace talvane {

std::optional<std::time_t> parse_source_date_epoch(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // Leading zeros do not count towards the length; an all-zero text keeps its last digit, so
    // "000" gives 0.
    const std::size_t first = std::min(text.find_first_not_of('0'), text.size() - 1);
    // LATEST_FIXED_TIME has 12 digits, and stopping there keeps the sum below from overflowing a
    // 64-bit time_t.
    if (text.size() - first > 12) return std::nullopt;
    std::time_t value = 0;
    for (char c : text.substr(first)) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > LATEST_FIXED_TIME) return std::nullopt;
    return value;
}

void apply_source_date_epoch(run_context& ctx) {
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    if (text == nullptr || *text == '\0') return;
    const std::optional<std::time_t> t = parse_source_date_epoch(text);
    if (!t)
        fatal_plain(1,
                    "%s: invalid SOURCE_DATE_EPOCH value '%s': expected a decimal number of seconds since 1970 "
                    "from 0 to %lld\n",
                    program_name().c_str(), text, static_cast<long long>(LATEST_FIXED_TIME));
    ctx.clock.fix(*t);
}

}  // namespace talvane
