// The run's one clock.  Every date the program writes comes from here: the
// run's time (`now`) and the zone dates are written in.  Host times are
// converted through the same zone.  Only progress estimates read the wall
// clock (wall_time), and those never reach an image.
#pragma once

#include <ctime>

namespace talvane {

enum class date_zone { local, utc };

// A time broken down in a zone, with the zone's offset from UTC in minutes
// at that time.
struct civil_time {
    std::tm fields{};
    int offset_minutes = 0;
};

struct run_clock {
    // The run's time.
    std::time_t now = 0;
    // The zone every date is written in: the builder's local time, or UTC
    // for a reproducible run.
    date_zone zone = date_zone::local;
    // True when the run's time was fixed from outside (SOURCE_DATE_EPOCH)
    // rather than read from the system clock: refresh() leaves it as it is,
    // dates are written in UTC and host times are clamped to it.
    bool fixed = false;
    // The system clock at the last refresh(), for progress estimates.
    std::time_t wall_reading = 0;

    // Reads the system clock into wall_reading, and into `now` unless the
    // time is fixed.
    void refresh();
    // Fixes the run's time at `t` with dates in UTC.
    void fix(std::time_t t);
    // `t` broken down in this clock's zone.
    civil_time civil(std::time_t t) const;
};

// The conventional 24-character date text ("Sun Dec 20 23:55:46 2026") of
// `t` in `zone`, with its newline, into `out`.
void date_text(std::time_t t, date_zone zone, char (&out)[64]);

// `t` broken down in `zone`.
civil_time civil_time_of(std::time_t t, date_zone zone);

// The system clock, for progress estimates only.
std::time_t wall_time();

}  // namespace talvane
