/*
 * Turns times into calendar fields, in UTC or local time, mostly by arithmetic instead of C
 * library calls. hour_of asks the library for the zone offsets at both ends of an hour and caches
 * them; civil and quick_date add the offset and take the date from a cache of midnights by day.
 * When an hour has no single offset or the time is outside the fast range, civil falls back to
 * civil_time_of, while quick_date returns false and leaves that to its caller. The const methods
 * write to these caches.
 */
#include "core/clock.h"

namespace talvane {

// The wall reading is renewed even after fix, but now then keeps the fixed time.
void run_clock::refresh() {
    wall_reading = wall_time();
    if (!fixed) now = wall_reading;
}

void run_clock::fix(std::time_t t) {
    now = t;
    zone = date_zone::utc;
    fixed = true;
}

namespace {

// 1800-01-01 and 2400-01-01, 00:00:00 UTC.
constexpr int64_t FIRST_FAST = -5364662400LL;
// The range is half-open: FIRST_FAST is accepted, END_FAST is not. Both are midnights, which the
// day caches rely on.
constexpr int64_t END_FAST = 13569465600LL;
constexpr int64_t DAY = 86400;

// Division in C++ rounds toward zero, which would put times before 1970 in the wrong day. Second
// -1 divided by 86400 gives 0 there, but -1 here, the day 1969-12-31.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The minutes of the zone offset as the local and UTC breakdowns show it.
int offset_minutes_of(const std::tm& local, const std::tm& utc) {
    // The day numbers restart at New Year, so across a year boundary the years decide. Local 00:30
    // on 1 January against UTC 23:30 on 31 December gives days = 1 and 60 * (0 - 23 + 24) = 60
    // minutes.
    int days = local.tm_yday - utc.tm_yday;
    if (local.tm_year != utc.tm_year) days = local.tm_year > utc.tm_year ? 1 : -1;
    return (local.tm_min - utc.tm_min) + 60 * ((local.tm_hour - utc.tm_hour) + 24 * days);
}

// Seconds since the epoch of a UTC breakdown (the inverse of utc_fields).
int64_t seconds_of(const std::tm& f) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last.
    int64_t y = int64_t(f.tm_year) + 1900 - (f.tm_mon < 2);
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t m = f.tm_mon + 1;
    // Day of the March-based year. The 153 and 5 spread the month lengths: 1 April gives (153 * 1
    // + 2) / 5 = 31.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + f.tm_mday - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 2000-03-01 this gives 5 * 146097 - 719468 = 11017.
    const int64_t days = era * 146097 + doe - 719468;
    return days * DAY + f.tm_hour * 3600 + f.tm_min * 60 + f.tm_sec;
}

// The difference between the C library's breakdown of `t` (local or UTC;
// zones with leap seconds correct UTC too) and the plain calendar, when
// that breakdown is an ordinary one (no leap second shown).
bool library_offset(std::time_t t, bool in_local_time, int64_t& offset) {
    std::tm local{};
    if (!(in_local_time ? localtime_r(&t, &local) : gmtime_r(&t, &local)) || local.tm_sec > 59) return false;
    offset = seconds_of(local) - static_cast<int64_t>(t);
    std::tm check{};
    // Applying the offset with the plain calendar must give back the library's fields; otherwise
    // the offset is not used.
    return utc_fields(static_cast<std::time_t>(t + offset), check) && check.tm_year == local.tm_year &&
           check.tm_yday == local.tm_yday && check.tm_hour == local.tm_hour && check.tm_min == local.tm_min &&
           check.tm_sec == local.tm_sec && check.tm_wday == local.tm_wday;
}

}  // namespace

bool utc_fields(std::time_t t, std::tm& out) {
    const int64_t s = static_cast<int64_t>(t);
    if (s < FIRST_FAST || s >= END_FAST) return false;
    const int64_t days = floor_div(s, DAY);
    const int64_t secs = s - days * DAY;
    // Days to civil date (era-based, as in the usual proleptic algorithm).
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    // The corrections take out leap days before dividing by 365. Day 1460 is a 29 February: 1460 /
    // 365 would give year 4, while 1459 / 365 gives the right year, 3.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March as 0. Day 31 gives 157 / 153 = 1, April, and the next line gives
    // day 31 - 31 + 1 = 1.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t mday = doy - (153 * mp + 2) / 5 + 1;
    const int64_t mon = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (mon <= 2);
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static constexpr int BEFORE_MONTH[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    out = std::tm{};
    out.tm_year = static_cast<int>(year - 1900);
    out.tm_mon = static_cast<int>(mon - 1);
    out.tm_mday = static_cast<int>(mday);
    out.tm_hour = static_cast<int>(secs / 3600);
    out.tm_min = static_cast<int>(secs / 60 % 60);
    out.tm_sec = static_cast<int>(secs % 60);
    out.tm_yday = BEFORE_MONTH[mon - 1] + static_cast<int>(mday) - 1 + (leap && mon > 2 ? 1 : 0);
    // The 11 keeps the sum positive for days before 1970 and sets day 0 to 4, Thursday; day -1
    // gives 10 % 7 = 3, Wednesday.
    out.tm_wday = static_cast<int>(((days % 7) + 11) % 7);   // 1970-01-01 was a Thursday
    return true;
}

bool run_clock::fields_of(int64_t seconds, std::tm& out) const {
    if (seconds < FIRST_FAST || seconds >= END_FAST) return false;
    const int64_t day = floor_div(seconds, DAY);
    // Days that share a slot replace each other, so the full day number is compared. A negative
    // day becomes a large unsigned value, which still gives an index in range.
    day_fields& d = days[static_cast<std::size_t>(day) % days.size()];
    if (d.day != day) {
        // The result needs no test: the range starts at a midnight, so the midnight of any
        // accepted second is in range too.
        utc_fields(static_cast<std::time_t>(day * DAY), d.midnight);
        d.day = day;
    }
    const int secs = static_cast<int>(seconds - day * DAY);
    out = d.midnight;
    out.tm_hour = secs / 3600;
    out.tm_min = secs / 60 % 60;
    out.tm_sec = secs % 60;
    return true;
}

const run_clock::zone_hour& run_clock::hour_of(int64_t seconds) const {
    const bool local = zone == date_zone::local;
    const int64_t hour = floor_div(seconds, 3600);
    zone_hour& z = zone_offsets[static_cast<std::size_t>(hour) % zone_offsets.size()];
    // The zone is part of the key, since fix can change it after entries were filled.
    if (z.hour != hour || z.local != local) {
        const std::time_t first = static_cast<std::time_t>(hour * 3600), last = first + 3599;
        int64_t u0 = 0, u1 = 0, l0 = 0, l1 = 0;
        // Equal offsets at the first and last second stand for the whole hour. A clock change
        // within it makes them differ, and the hour is marked not uniform.
        bool known = library_offset(first, false, u0) && library_offset(last, false, u1) && u0 == u1;
        if (known && local) known = library_offset(first, true, l0) && library_offset(last, true, l1) && l0 == l1;
        z.hour = hour;
        z.local = local;
        // offset_minutes_of and the minute arithmetic in quick_date expect offsets of less than a
        // day. In UTC mode l0 is still 0 and passes.
        z.uniform = known && u0 > -DAY && u0 < DAY && l0 > -DAY && l0 < DAY;
        z.utc_offset = static_cast<int32_t>(u0);
        z.offset = static_cast<int32_t>(l0);
    }
    return z;
}

civil_time run_clock::civil(std::time_t t) const {
    const int64_t seconds = static_cast<int64_t>(t);
    if (seconds < FIRST_FAST || seconds >= END_FAST) return civil_time_of(t, zone);
    const zone_hour& z = hour_of(seconds);
    civil_time c;
    std::tm utc{};
    // utc_offset is 0 in ordinary zones; it differs where the library's UTC breakdown corrects for
    // leap seconds.
    if (!z.uniform || !fields_of(seconds + z.utc_offset, utc)) return civil_time_of(t, zone);
    if (zone == date_zone::utc) {
        c.fields = utc;
        return c;
    }
    if (!fields_of(seconds + z.offset, c.fields)) return civil_time_of(t, zone);
    c.offset_minutes = offset_minutes_of(c.fields, utc);
    return c;
}

bool run_clock::quick_date(std::time_t t, date_parts& out) const {
    const int64_t seconds = static_cast<int64_t>(t);
    // Recent answers are tried first, matched by second and zone, which skips both the hour and
    // the day lookup.
    for (const recent_date& r : recent_dates_)
        if (r.seconds == seconds && r.zone == zone) {
            out = r.parts;
            return true;
        }
    if (seconds < FIRST_FAST || seconds >= END_FAST) return false;
    const zone_hour& z = hour_of(seconds);
    if (!z.uniform) return false;
    const int64_t shown = seconds + (zone == date_zone::local ? z.offset : z.utc_offset);
    // The offset can carry a time near either end out of the range, so the shifted value is tested
    // again.
    if (shown < FIRST_FAST || shown >= END_FAST) return false;
    const int64_t day = floor_div(shown, DAY);
    day_fields& d = days[static_cast<std::size_t>(day) % days.size()];
    if (d.day != day) {
        utc_fields(static_cast<std::time_t>(day * DAY), d.midnight);
        d.day = day;
    }
    const int secs = static_cast<int>(shown - day * DAY);
    // The year stays counted from 1900 as in tm, while the month becomes 1 to 12.
    out.year = d.midnight.tm_year;
    out.month = d.midnight.tm_mon + 1;
    out.day = d.midnight.tm_mday;
    out.hour = secs / 3600;
    out.minute = secs / 60 % 60;
    out.second = secs % 60;
    // The breakdowns differ by less than a day: the difference of their
    // minute counts is the offset as offset_minutes_of finds it.
    out.offset_minutes = zone == date_zone::local
                             ? static_cast<int>(floor_div(shown, 60) - floor_div(seconds + z.utc_offset, 60))
                             : 0;
    // Entries are overwritten in turn, the oldest first; only computed dates are stored, not
    // failures.
    recent_dates_[next_recent_++ % recent_dates_.size()] = recent_date{seconds, zone, out};
    return true;
}

civil_time civil_time_of(std::time_t t, date_zone zone) {
    civil_time c;
    std::tm utc{};
    // The UTC breakdown is needed for local time too, as the offset is the difference between the
    // two.
    gmtime_r(&t, &utc);
    if (zone == date_zone::utc) {
        c.fields = utc;
        return c;
    }
    localtime_r(&t, &c.fields);
    c.offset_minutes = offset_minutes_of(c.fields, utc);
    return c;
}

void date_text(std::time_t t, date_zone zone, char (&out)[64]) {
    std::tm f{};
    if (zone == date_zone::utc)
        gmtime_r(&t, &f);
    else
        localtime_r(&t, &f);
    // Leaves an empty string in case asctime_r returns without writing. Its usual text takes 26
    // bytes, including a newline and the final zero.
    out[0] = 0;
    asctime_r(&f, out);
}

std::time_t wall_time() { return std::time(nullptr); }

}  // namespace talvane
