/*
 * Stores and reads integers in a fixed byte order, and writes the two ISO 9660 date forms: 7
 * binary bytes for directory records and 17 bytes for volume descriptors. Both date writers break
 * the time down as local time and as UTC, and derive the zone offset from the difference.
 */
#include "writer/encoding.h"

#include <cstdio>
#include <cstring>

namespace talvane {

// Writes bits / 8 bytes, lowest first, whatever the host's byte order: 0x1234 in 16 bits becomes
// 34 12. Higher bits of v are dropped, and bits must not exceed 64.
void put_le(uint8_t* p, uint64_t v, int bits) {
    for (int i = 0; i < bits / 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void put_be(uint8_t* p, uint64_t v, int bits) {
    int n = bits / 8;
    for (int i = 0; i < n; ++i) p[n - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t take_le(const uint8_t* p, int bits) {
    uint64_t v = 0;
    for (int i = bits / 8 - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

uint64_t take_be(const uint8_t* p, int bits) {
    uint64_t v = 0;
    for (int i = 0; i < bits / 8; ++i) v = (v << 8) | p[i];
    return v;
}

namespace {

struct broken_down {
    std::tm local{};
    std::tm utc{};
};

broken_down break_down(std::time_t t) {
    broken_down b;
    localtime_r(&t, &b.local);
    gmtime_r(&t, &b.utc);
    return b;
}

// The day difference matters when local time and UTC fall on different dates. Local 01:30 against
// UTC 20:00 the day before gives 30 + 60 * (1 - 20 + 24) = 330 minutes, or 22 quarter hours.
int offset_units(const broken_down& b, int day_difference) {
    int minutes = (b.local.tm_min - b.utc.tm_min) +
                  60 * ((b.local.tm_hour - b.utc.tm_hour) + 24 * day_difference);
    return minutes / 15;   // truncation toward zero
}

}  // namespace

void iso_record_date(uint8_t* p, std::time_t t) {
    broken_down b = break_down(t);
    int days = b.local.tm_yday - b.utc.tm_yday;
    // Across New Year the day-of-year difference is useless (0 - 364), so the years decide.
    if (b.local.tm_year != b.utc.tm_year) days = b.local.tm_year > b.utc.tm_year ? 1 : -1;
    // Taken before the clamping below, which changes only the local fields and would falsify the
    // difference.
    const int offset = offset_units(b, days);
    // The year is one byte counted from 1900: times outside 1900 to 2155
    // take the nearest date it can hold instead of wrapping around.
    if (b.local.tm_year < 0 || b.local.tm_year > 255) {
        const bool late = b.local.tm_year > 255;
        b.local.tm_year = late ? 255 : 0;
        b.local.tm_mon = late ? 11 : 0;
        b.local.tm_mday = late ? 31 : 1;
        b.local.tm_hour = late ? 23 : 0;
        b.local.tm_min = late ? 59 : 0;
        b.local.tm_sec = late ? 59 : 0;
    }
    p[0] = static_cast<uint8_t>(b.local.tm_year);
    p[1] = static_cast<uint8_t>(b.local.tm_mon + 1);
    p[2] = static_cast<uint8_t>(b.local.tm_mday);
    p[3] = static_cast<uint8_t>(b.local.tm_hour);
    p[4] = static_cast<uint8_t>(b.local.tm_min);
    p[5] = static_cast<uint8_t>(b.local.tm_sec);
    p[6] = static_cast<uint8_t>(static_cast<int8_t>(offset));
}

void iso_descriptor_date(uint8_t* p, std::time_t t) {
    broken_down b = break_down(t);
    char digits[96];
    std::snprintf(digits, sizeof digits, "%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d00", b.local.tm_year + 1900,
                  b.local.tm_mon + 1, b.local.tm_mday, b.local.tm_hour, b.local.tm_min,
                  b.local.tm_sec);
    std::memcpy(p, digits, 16);
    int days = b.local.tm_yday - b.utc.tm_yday;
    // A large difference means New Year lies between the two: January 1 local against December 31
    // UTC gives -364, which is really one day ahead.
    if (days < -2) days = 1;
    if (days > 2) days = -1;
    p[16] = static_cast<uint8_t>(static_cast<int8_t>(offset_units(b, days)));
}

void iso_descriptor_date_unspecified(uint8_t* p) {
    // The digits are the character '0', not zero bytes; only the offset is binary.
    std::memset(p, '0', 16);
    p[16] = 0;
}

}  // namespace talvane
