// Numeric forms and both date forms, including time zones on both sides of
// UTC, offsets that are not whole quarter hours, and year boundaries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "zone_override.h"

using namespace talvane;

namespace {

using core_test::zone;

std::time_t utc(int year, int mon, int day, int hour, int min, int sec) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return timegm(&t);
}

}  // namespace

TEST(Encoding, NumericForms) {
    uint8_t b[8] = {};
    set_16_le(b, 0x1234);
    EXPECT_EQ(b[0], 0x34);
    EXPECT_EQ(b[1], 0x12);
    set_16_be(b, 0x1234);
    EXPECT_EQ(b[0], 0x12);
    EXPECT_EQ(b[1], 0x34);
    set_16_both(b, 0xabcd);
    const uint8_t both16[4] = {0xcd, 0xab, 0xab, 0xcd};
    EXPECT_EQ(0, memcmp(b, both16, 4));
    set_32_both(b, 0x01020304);
    const uint8_t both32[8] = {4, 3, 2, 1, 1, 2, 3, 4};
    EXPECT_EQ(0, memcmp(b, both32, 8));
    EXPECT_EQ(get_32_both(b), 0x01020304u);
    EXPECT_EQ(get_32_be(b + 4), 0x01020304u);
    set_32_le(b, 0xfffffffe);
    EXPECT_EQ(get_32_le(b), 0xfffffffeu);

    uint8_t p[8] = {};
    put_le(p, 0x0000a1b2c3d4e5f6ull, 48);
    const uint8_t le48[6] = {0xf6, 0xe5, 0xd4, 0xc3, 0xb2, 0xa1};
    EXPECT_EQ(0, memcmp(p, le48, 6));
    EXPECT_EQ(take_le(p, 48), 0xa1b2c3d4e5f6ull);
    put_le(p, 0x0102030405060708ull, 64);
    EXPECT_EQ(p[0], 8);
    EXPECT_EQ(p[7], 1);
    EXPECT_EQ(take_le(p, 64), 0x0102030405060708ull);
    put_le(p, 0xbeef, 16);
    EXPECT_EQ(take_le(p, 16), 0xbeefu);
}

struct date_case {
    const char* tz;
    std::time_t when;
    int year, mon, day, hour, min, sec;   // local
    int record_offset;                    // 15-minute units
    int descriptor_offset;
};

TEST(Encoding, DatesAcrossZonesAndYearBoundaries) {
    const date_case cases[] = {
        // UTC.
        {"UTC0", utc(2024, 6, 1, 12, 0, 0), 2024, 6, 1, 12, 0, 0, 0, 0},
        // West of UTC, 23:30 on 31 December: UTC is already in the next year.
        {"EST5", utc(2024, 1, 1, 4, 30, 0), 2023, 12, 31, 23, 30, 0, -20, -20},
        // East of UTC, just after New Year locally, UTC still in the old year.
        {"JST-9", utc(2023, 12, 31, 18, 0, 0), 2024, 1, 1, 3, 0, 0, 36, 36},
        // Leap year: 31 December is day 365.
        {"<-03>3", utc(2025, 1, 1, 1, 0, 0), 2024, 12, 31, 22, 0, 0, -12, -12},
        // Quarter-hour and half-hour zones on both sides.
        {"<+0545>-5:45", utc(2024, 3, 10, 20, 0, 0), 2024, 3, 11, 1, 45, 0, 23, 23},
        {"<-0930>9:30", utc(2024, 3, 10, 5, 0, 0), 2024, 3, 9, 19, 30, 0, -38, -38},
        // Offsets that are not whole quarter hours truncate toward zero.
        {"<+0520>-5:20", utc(2024, 7, 4, 0, 0, 0), 2024, 7, 4, 5, 20, 0, 21, 21},
        {"<-0520>5:20", utc(2024, 7, 4, 0, 0, 0), 2024, 7, 3, 18, 40, 0, -21, -21},
        // Extreme zones, across the day but inside the year.
        {"<+14>-14", utc(2024, 5, 1, 12, 0, 0), 2024, 5, 2, 2, 0, 0, 56, 56},
        {"<-12>12", utc(2024, 5, 1, 6, 0, 0), 2024, 4, 30, 18, 0, 0, -48, -48},
    };
    for (const date_case& c : cases) {
        SCOPED_TRACE(c.tz);
        zone z(c.tz);
        uint8_t r[7] = {};
        iso_record_date(r, c.when, date_zone::local);
        EXPECT_EQ(r[0], c.year - 1900);
        EXPECT_EQ(r[1], c.mon);
        EXPECT_EQ(r[2], c.day);
        EXPECT_EQ(r[3], c.hour);
        EXPECT_EQ(r[4], c.min);
        EXPECT_EQ(r[5], c.sec);
        EXPECT_EQ(static_cast<int8_t>(r[6]), c.record_offset);

        uint8_t d[17] = {};
        iso_descriptor_date(d, c.when, date_zone::local);
        char expect[32];
        std::snprintf(expect, sizeof expect, "%04d%02d%02d%02d%02d%02d00", c.year, c.mon, c.day, c.hour, c.min, c.sec);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(d), 16), expect);
        EXPECT_EQ(static_cast<int8_t>(d[16]), c.descriptor_offset);
    }
}

TEST(Encoding, RecordDateYearsOutsideTheByteClamp) {
    // Years before 1900 or after 2155 do not fit the year byte: the nearest
    // date that does is recorded, never a wrapped-around year.
    const struct {
        std::time_t when;
        uint8_t want[6];
    } cases[] = {
        {utc(2155, 12, 31, 12, 0, 0), {255, 12, 31, 12, 0, 0}},
        {utc(2156, 1, 1, 12, 0, 0), {255, 12, 31, 23, 59, 59}},
        {utc(2300, 6, 1, 12, 0, 0), {255, 12, 31, 23, 59, 59}},
        {utc(1900, 1, 1, 0, 0, 0), {0, 1, 1, 0, 0, 0}},
        {utc(1850, 6, 1, 12, 0, 0), {0, 1, 1, 0, 0, 0}},
    };
    zone z("UTC0");
    for (const auto& c : cases) {
        uint8_t r[7] = {};
        iso_record_date(r, c.when, date_zone::local);
        EXPECT_EQ(std::vector<uint8_t>(r, r + 6), std::vector<uint8_t>(c.want, c.want + 6)) << c.when;
        EXPECT_EQ(r[6], 0);
    }
}

TEST(Encoding, UnspecifiedDescriptorDate) {
    uint8_t d[17];
    memset(d, 0xaa, sizeof d);
    iso_descriptor_date_unspecified(d);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d), 16), "0000000000000000");
    EXPECT_EQ(d[16], 0);
}
