// On-disc number and date encodings shared by every writer (ECMA-119
// section 7 forms, the 7-byte record date and the 17-byte descriptor date),
// and a plain little/big-endian family for boot blocks and jigdo.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/clock.h"

namespace talvane {

inline void set_16_le(uint8_t* p, uint32_t v) { p[0] = v & 0xff; p[1] = (v >> 8) & 0xff; }
inline void set_16_be(uint8_t* p, uint32_t v) { p[0] = (v >> 8) & 0xff; p[1] = v & 0xff; }
inline void set_16_both(uint8_t* p, uint32_t v) { set_16_le(p, v); set_16_be(p + 2, v); }
inline void set_32_le(uint8_t* p, uint32_t v) {
    p[0] = v & 0xff; p[1] = (v >> 8) & 0xff; p[2] = (v >> 16) & 0xff; p[3] = (v >> 24) & 0xff;
}
inline void set_32_be(uint8_t* p, uint32_t v) {
    p[0] = (v >> 24) & 0xff; p[1] = (v >> 16) & 0xff; p[2] = (v >> 8) & 0xff; p[3] = v & 0xff;
}
inline void set_32_both(uint8_t* p, uint32_t v) { set_32_le(p, v); set_32_be(p + 4, v); }

inline uint32_t get_16_le(const uint8_t* p) { return p[0] | (p[1] << 8); }
inline uint32_t get_16_be(const uint8_t* p) { return (p[0] << 8) | p[1]; }
inline uint32_t get_32_le(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint32_t get_32_be(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
// Both-byte-order readers take the little-endian half.
inline uint32_t get_16_both(const uint8_t* p) { return get_16_le(p); }
inline uint32_t get_32_both(const uint8_t* p) { return get_32_le(p); }

// The value of a hexadecimal digit (either case), or -1.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Plain little-endian family (16, 32, 48, 64 bits; 48 is six bytes).
void put_le(uint8_t* p, uint64_t v, int bits);
uint64_t take_le(const uint8_t* p, int bits);

// 7-byte directory record date in the zone (the run clock's) with the
// 15-minute UTC offset.
void iso_record_date(uint8_t* p, std::time_t t, date_zone zone);
// The same through the run's clock (its zone, and its memo of the zone's
// offsets: the form for the dates of every entry).
void iso_record_date(uint8_t* p, std::time_t t, const run_clock& clock);
// 17-byte descriptor date in the zone with the 15-minute UTC offset.
void iso_descriptor_date(uint8_t* p, std::time_t t, date_zone zone);
// The "not specified" form: sixteen "0" digits and a zero offset.
void iso_descriptor_date_unspecified(uint8_t* p);

}  // namespace talvane
