#include "core/clock.h"

namespace talvane {

void run_clock::refresh() {
    wall_reading = wall_time();
    if (!fixed) now = wall_reading;
}

void run_clock::fix(std::time_t t) {
    now = t;
    zone = date_zone::utc;
    fixed = true;
}

civil_time run_clock::civil(std::time_t t) const { return civil_time_of(t, zone); }

civil_time civil_time_of(std::time_t t, date_zone zone) {
    civil_time c;
    std::tm utc{};
    gmtime_r(&t, &utc);
    if (zone == date_zone::utc) {
        c.fields = utc;
        return c;
    }
    localtime_r(&t, &c.fields);
    int days = c.fields.tm_yday - utc.tm_yday;
    if (c.fields.tm_year != utc.tm_year) days = c.fields.tm_year > utc.tm_year ? 1 : -1;
    c.offset_minutes = (c.fields.tm_min - utc.tm_min) + 60 * ((c.fields.tm_hour - utc.tm_hour) + 24 * days);
    return c;
}

void date_text(std::time_t t, date_zone zone, char (&out)[64]) {
    std::tm f{};
    if (zone == date_zone::utc)
        gmtime_r(&t, &f);
    else
        localtime_r(&t, &f);
    out[0] = 0;
    asctime_r(&f, out);
}

std::time_t wall_time() { return std::time(nullptr); }

}  // namespace talvane
