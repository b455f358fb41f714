/*
 * Turns integers and dates into fixed byte layouts in a buffer the caller supplies. Record dates
 * are reached by two routes, through civil_time_of or through the clock's quick_date, and both
 * must give the same seven bytes, so a change to the clamping or the offset in one belongs in the
 * other too.
 */
#include "core/encoding.h"

#include <cstdio>
#include <cstring>

namespace talvane {

void put_le(uint8_t* p, uint64_t v, int bits) {
    // Bits above the width are dropped: 0x1234 at 16 bits is stored as 34 12.
    for (int i = 0; i < bits / 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t take_le(const uint8_t* p, int bits) {
    uint64_t v = 0;
    // Starts at the last byte so that p[0] ends up lowest: 34 12 gives 0x12, then 0x1234.
    for (int i = bits / 8 - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

namespace {

void put_record_date(uint8_t* p, civil_time c) {
    std::tm& f = c.fields;
    // Stored as a signed byte: -210 minutes gives -14, which is 0xF2. Clamping the date below
    // leaves the offset as it is.
    const int offset = c.offset_minutes / 15;   // truncation toward zero
    // The year is one byte counted from 1900: times outside 1900 to 2155
    // take the nearest date it can hold instead of wrapping around.
    if (f.tm_year < 0 || f.tm_year > 255) {
        const bool late = f.tm_year > 255;
        f.tm_year = late ? 255 : 0;
        f.tm_mon = late ? 11 : 0;
        f.tm_mday = late ? 31 : 1;
        f.tm_hour = late ? 23 : 0;
        f.tm_min = late ? 59 : 0;
        f.tm_sec = late ? 59 : 0;
    }
    p[0] = static_cast<uint8_t>(f.tm_year);
    p[1] = static_cast<uint8_t>(f.tm_mon + 1);
    p[2] = static_cast<uint8_t>(f.tm_mday);
    p[3] = static_cast<uint8_t>(f.tm_hour);
    p[4] = static_cast<uint8_t>(f.tm_min);
    p[5] = static_cast<uint8_t>(f.tm_sec);
    p[6] = static_cast<uint8_t>(static_cast<int8_t>(offset));
}

}  // namespace

void iso_record_date(uint8_t* p, std::time_t t, date_zone zone) { put_record_date(p, civil_time_of(t, zone)); }

void iso_record_date(uint8_t* p, std::time_t t, const run_clock& clock) {
    run_clock::date_parts d;
    if (!clock.quick_date(t, d)) {
        put_record_date(p, civil_time_of(t, clock.zone));
        return;
    }
    if (d.year < 0 || d.year > 255) {
        // As put_record_date: the nearest date the one-byte year holds.
        const bool late = d.year > 255;
        // Months here already run from 1 to 12, so December is 12, not the 11 of tm_mon, and is
        // stored without adding one.
        d = run_clock::date_parts{late ? 255 : 0, late ? 12 : 1, late ? 31 : 1, late ? 23 : 0, late ? 59 : 0,
                                  late ? 59 : 0, d.offset_minutes};
    }
    p[0] = static_cast<uint8_t>(d.year);
    p[1] = static_cast<uint8_t>(d.month);
    p[2] = static_cast<uint8_t>(d.day);
    p[3] = static_cast<uint8_t>(d.hour);
    p[4] = static_cast<uint8_t>(d.minute);
    p[5] = static_cast<uint8_t>(d.second);
    p[6] = static_cast<uint8_t>(static_cast<int8_t>(d.offset_minutes / 15));
}

void iso_descriptor_date(uint8_t* p, std::time_t t, date_zone zone) {
    const civil_time c = civil_time_of(t, zone);
    const std::tm& f = c.fields;
    char digits[96];
    // Fourteen digits of date and time and a fixed "00" for the hundredths fill the sixteen bytes
    // copied below, without the terminating null: 2026122023554600.
    std::snprintf(digits, sizeof digits, "%4.4d%2.2d%2.2d%2.2d%2.2d%2.2d00", f.tm_year + 1900, f.tm_mon + 1,
                  f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
    std::memcpy(p, digits, 16);
    p[16] = static_cast<uint8_t>(static_cast<int8_t>(c.offset_minutes / 15));
}

void iso_descriptor_date_unspecified(uint8_t* p) {
    // The digits are the character '0', not zero bytes; only the offset is a binary zero.
    std::memset(p, '0', 16);
    p[16] = 0;
}

}  // namespace talvane
