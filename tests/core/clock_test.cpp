// The run clock's arithmetic breakdown against the C library's: every field
// and offset the date writers use, in zones with odd offsets, historical
// local mean times, daylight saving in both hemispheres, skipped days, leap
// seconds, and times outside the fast range.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/encoding.h"
#include "zone_override.h"

using namespace talvane;

namespace {

using core_test::zone;

// The library's breakdown is the reference. The date record is built both ways too, with the clock
// and with its zone alone. The trace adds t to a failure message, which would not tell the sample
// otherwise.
void expect_same(const run_clock& clock, std::time_t t) {
    const civil_time fast = clock.civil(t);
    const civil_time slow = civil_time_of(t, clock.zone);
    SCOPED_TRACE(static_cast<long long>(t));
    EXPECT_EQ(fast.fields.tm_year, slow.fields.tm_year);
    EXPECT_EQ(fast.fields.tm_mon, slow.fields.tm_mon);
    EXPECT_EQ(fast.fields.tm_mday, slow.fields.tm_mday);
    EXPECT_EQ(fast.fields.tm_hour, slow.fields.tm_hour);
    EXPECT_EQ(fast.fields.tm_min, slow.fields.tm_min);
    EXPECT_EQ(fast.fields.tm_sec, slow.fields.tm_sec);
    EXPECT_EQ(fast.fields.tm_yday, slow.fields.tm_yday);
    EXPECT_EQ(fast.fields.tm_wday, slow.fields.tm_wday);
    EXPECT_EQ(fast.offset_minutes, slow.offset_minutes);
    uint8_t a[7], b[7];
    iso_record_date(a, t, clock);
    iso_record_date(b, t, clock.zone);
    EXPECT_EQ(0, std::memcmp(a, b, 7));
}

// Random times over 1700-2500 (beyond the fast range at both ends), and
// every quarter hour around the zone's first transitions of some years.
std::vector<std::time_t> sample_times() {
    std::vector<std::time_t> out;
    // The fixed seed gives the same engine sequence in each run, so a failure can be repeated.
    std::mt19937_64 rnd(19);
    std::uniform_int_distribution<long long> any(-8520336000LL, 16725225600LL);
    for (int i = 0; i < 20000; ++i) out.push_back(static_cast<std::time_t>(any(rnd)));
    for (long long year : {1880LL, 1916LL, 1937LL, 1970LL, 2011LL, 2024LL, 2040LL}) {
        const long long start = (year - 1970) * 31556952LL;
        // A step of 901 seconds, not 900, moves the samples on by one second each time, so they
        // also run through the minutes and seconds. start is only near New Year, since 31556952 is
        // the mean length of a year in seconds.
        for (long long t = start; t < start + 366LL * 86400; t += 901) out.push_back(static_cast<std::time_t>(t));
    }
    // These are both sides of the two limits of the fast range, both sides of the epoch, and the
    // start of 29 February 2000.
    for (long long edge : {-5364662401LL, -5364662400LL, 13569465599LL, 13569465600LL, 0LL, -1LL, 951782400LL})
        out.push_back(static_cast<std::time_t>(edge));
    return out;
}

}  // namespace

TEST(Clock, CivilAgreesWithTheLibraryInEveryZone) {
    const std::vector<std::time_t> times = sample_times();
    for (const char* tz : {"UTC", "Europe/Berlin", "Europe/Amsterdam", "America/St_Johns", "Asia/Kathmandu",
                           "Australia/Lord_Howe", "Pacific/Apia", "America/Sao_Paulo", "Pacific/Kiritimati",
                           "Africa/Monrovia", "right/Europe/London", "EST5EDT,M3.2.0,M11.1.0", "<+0130>-1:30"}) {
        SCOPED_TRACE(tz);
        // z comes before the clock and lives until the pass ends, so both breakdowns of a time run
        // with it in place.
        zone z(tz);
        run_clock clock;
        clock.zone = date_zone::local;
        for (std::time_t t : times) expect_same(clock, t);
        // Stopping at the first bad zone keeps the output readable, as each zone has over 250000
        // samples.
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(Clock, CivilInUtcIsPlainArithmetic) {
    run_clock clock;
    clock.fix(0);
    for (std::time_t t : sample_times()) expect_same(clock, t);
}

// The range includes its lower limit, 1800-01-01, and leaves out its upper one, 2400-01-01.
// Outside it utc_fields returns false, and a caller must get the fields another way.
TEST(Clock, UtcFieldsOnlyInsideTheFastRange) {
    std::tm f{};
    EXPECT_FALSE(utc_fields(static_cast<std::time_t>(-5364662401LL), f));
    EXPECT_TRUE(utc_fields(static_cast<std::time_t>(-5364662400LL), f));
    EXPECT_EQ(f.tm_year, -100);
    EXPECT_EQ(f.tm_yday, 0);
    EXPECT_TRUE(utc_fields(static_cast<std::time_t>(951825600LL), f));   // 2000-02-29 12:00
    EXPECT_EQ(f.tm_mon, 1);
    EXPECT_EQ(f.tm_mday, 29);
    EXPECT_EQ(f.tm_wday, 2);
    EXPECT_FALSE(utc_fields(static_cast<std::time_t>(13569465600LL), f));
}
