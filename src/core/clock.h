// The run's one clock.  Every date the program writes comes from here: the
// run's time (`now`) and the zone dates are written in.  Host times are
// converted through the same zone.  Only progress estimates read the wall
// clock (wall_time), and those never reach an image.
#pragma once

#include <array>
#include <cstdint>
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
    // `t` broken down in this clock's zone.  The same result as
    // civil_time_of, computed arithmetically from the zone's offset, which
    // is looked up once per hour of time (see zone_offsets).
    civil_time civil(std::time_t t) const;

    // The zone's offsets by hour: how far the C library's local and UTC
    // breakdowns lie from the plain calendar (the local zone's offset from
    // UTC, and the leap seconds of zones that count them).  An hour whose
    // first and last second have the same offsets has them throughout
    // (zones change their offset at most once in an hour, and far less
    // often); an hour with a change is marked and converted by the C
    // library second by second.  A memo of the C library's answers only: it
    // never changes a result.
    struct zone_hour {
        int64_t hour = INT64_MIN;
        int32_t offset = 0;
        int32_t utc_offset = 0;
        bool local = false;
        bool uniform = false;
    };
    mutable std::array<zone_hour, 256> zone_offsets{};
    // Calendar dates already worked out, by day number: the breakdown of
    // one day's midnight, from which every time of the day follows.
    struct day_fields {
        int64_t day = INT64_MIN;
        std::tm midnight{};
    };
    mutable std::array<day_fields, 8> days{};

    // The parts of a recorded date: `t` in this clock's zone and the zone's
    // offset in minutes, as civil() gives them; false (nothing set) where
    // only the C library can tell (see zone_offsets).
    struct date_parts {
        int year = 0;   // since 1900
        int month = 0;  // 1 to 12
        int day = 0;
        int hour = 0;
        int minute = 0;
        int second = 0;
        int offset_minutes = 0;
    };
    bool quick_date(std::time_t t, date_parts& out) const;

private:
    // The last dates quick_date worked out: the files of a tree often share
    // their times to the second (a record's modification, access and
    // change times take turns).
    struct recent_date {
        int64_t seconds = INT64_MIN;
        date_zone zone{};
        date_parts parts;
    };
    mutable std::array<recent_date, 4> recent_dates_{};
    mutable unsigned next_recent_ = 0;

    // utc_fields through the memo of days.
    bool fields_of(int64_t seconds, std::tm& out) const;
    // The memo entry of the hour that holds `seconds`, filled on first use.
    const zone_hour& hour_of(int64_t seconds) const;
};

// `t` broken down in UTC by arithmetic (proleptic Gregorian calendar), as
// gmtime_r gives it, for times from the year 1800 to 2400; false (nothing
// set) outside.
bool utc_fields(std::time_t t, std::tm& out);

// The conventional 24-character date text ("Sun Dec 20 23:55:46 2026") of
// `t` in `zone`, with its newline, into `out`.
void date_text(std::time_t t, date_zone zone, char (&out)[64]);

// `t` broken down in `zone`.
civil_time civil_time_of(std::time_t t, date_zone zone);

// The system clock, for progress estimates only.
std::time_t wall_time();

}  // namespace talvane
