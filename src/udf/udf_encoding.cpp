/*
 * Builds the byte images of UDF structures: descriptor tags with their CRC, compressed names,
 * timestamps, identifiers, the anchor, file entries and file identifiers. Numbers go out
 * little-endian, except the 16-bit units of a compressed name, which go high byte first.
 * Descriptor builders fill the body first and write the tag last, since the tag carries a CRC of
 * what follows its 16 bytes. A file entry can be made whole, or by a maker that hashes the fields
 * shared by many entries once and joins that to the CRC of each entry's own fields.
 */
#include "udf/udf_encoding.h"

#include <array>
#include <cstring>

#include "charset/charset.h"
#include "core/encoding.h"
#include "joliet/joliet_names.h"

namespace talvane {

namespace {

// CRC_TABLES[0][i] is the CRC of the single byte i; CRC_TABLES[k][i] that
// of byte i followed by k zero bytes, so that eight bytes are taken at once.
// Made once, at compile time.
constexpr std::array<std::array<uint16_t, 256>, 8> make_crc_tables() {
    std::array<std::array<uint16_t, 256>, 8> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i << 8;
        // Byte 1 is shifted up to 0x8000 in seven steps and the eighth leaves 0x1021. Bits above
        // 15 pile up in c without effect, as only 0x8000 is tested and the mask below drops them.
        for (int bit = 0; bit < 8; ++bit) c = (c & 0x8000) ? ((c << 1) ^ 0x1021) : (c << 1);
        t[0][i] = static_cast<uint16_t>(c & 0xffff);
    }
    // Each table takes the one before it a zero byte further, so table k - 1 must be complete
    // before table k.
    for (int k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = static_cast<uint16_t>(((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]) & 0xffff);
    return t;
}

constexpr std::array<std::array<uint16_t, 256>, 8> CRC_TABLES = make_crc_tables();

void put16(uint8_t* p, uint32_t v) { set_16_le(p, v); }
void put32(uint8_t* p, uint32_t v) { set_32_le(p, v); }
void put64(uint8_t* p, uint64_t v) { put_le(p, v, 64); }

}  // namespace

namespace {

// The CRC carried on from `crc` over `size` more bytes.
unsigned crc_continue(unsigned crc, const uint8_t* data, std::size_t size) {
    const auto& t = CRC_TABLES;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const uint8_t* b = data + i;
        // The running CRC is folded into the first two bytes; each byte then uses the table for
        // the number of bytes after it in the group, seven for b[0], none for b[7]. crc must stay
        // within 16 bits, or crc >> 8 would index past the table.
        crc = t[7][b[0] ^ (crc >> 8)] ^ t[6][b[1] ^ (crc & 0xff)] ^ t[5][b[2]] ^ t[4][b[3]] ^ t[3][b[4]] ^
              t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]];
    }
    for (; i < size; ++i) crc = ((crc << 8) ^ t[0][((crc >> 8) ^ data[i]) & 0xff]) & 0xffff;
    return crc;
}

// fill_descriptor_tag with the CRC of the descriptor given.
void seal_descriptor_tag(uint8_t* buf, uint16_t ident, uint32_t location, uint32_t total_length, unsigned crc) {
    put16(buf + 0, ident);
    put16(buf + 2, 2);
    buf[5] = 0;
    put16(buf + 6, 0);
    put16(buf + 8, crc);
    put16(buf + 10, total_length - 16);
    put32(buf + 12, location);
    // Byte 4 is the sum of the other 15 tag bytes modulo 256, so it is zero while summing and the
    // rest of the tag must already be in place.
    buf[4] = 0;
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i) sum += buf[i];
    buf[4] = static_cast<uint8_t>(sum & 0xff);
}

}  // namespace

uint16_t udf_crc(const uint8_t* data, std::size_t size) { return static_cast<uint16_t>(crc_continue(0, data, size)); }

// The body from byte 16 on must be final before this call, as a later change would make the CRC
// stale. total_length includes the tag and must be at least 16.
void fill_descriptor_tag(uint8_t* buf, uint16_t ident, uint32_t location, uint32_t total_length) {
    seal_descriptor_tag(buf, ident, location, total_length, udf_crc(buf + 16, total_length - 16));
}

udf_char_map make_udf_char_map(const charset_table* table) {
    udf_char_map map{};
    for (unsigned c = 0; c < 256; ++c) map[c] = joliet_char(static_cast<uint8_t>(c), table);
    return map;
}

// Builds the whole 256-entry map on each call; for many names, make the map once and use the
// overload that takes it.
std::size_t osta_compress(uint8_t* out, std::size_t capacity, const std::string& text, std::size_t max_chars,
                          const charset_table* table) {
    return osta_compress(out, capacity, text, max_chars, make_udf_char_map(table));
}

namespace {

bool high_half(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }

// The compressed form of the first n of `count` units (n already within 512
// and capacity - 1): 8 bits a unit when all are below 256, else 16 bits, as
// many as capacity - 1 bytes hold; a surrogate pair is never cut.
std::size_t compress_units(uint8_t* out, std::size_t capacity, const char16_t* units, std::size_t n,
                           std::size_t count) {
    if (n > 0 && n < count && high_half(units[n - 1])) --n;
    char16_t all = 0;
    for (std::size_t i = 0; i < n; ++i) all |= units[i];
    if (all <= 0xff) {
        out[0] = 8;
        for (std::size_t i = 0; i < n; ++i) out[1 + i] = static_cast<uint8_t>(units[i]);
        return n + 1;
    }
    out[0] = 16;
    std::size_t m = 2 * n;
    // Rounds down to whole units: a capacity of 31 leaves 30 bytes, so 15 units, even if n was 20.
    std::size_t room = (capacity - 1) & ~std::size_t(1);
    if (m > room) m = room;
    // Halving the room can cut a pair that the first check saw whole, so the new last unit is
    // checked again.
    if (m >= 2 && m < 2 * count && high_half(units[m / 2 - 1])) m -= 2;
    for (std::size_t i = 0; 2 * i < m; ++i) {
        out[1 + 2 * i] = static_cast<uint8_t>(units[i] >> 8);
        out[2 + 2 * i] = static_cast<uint8_t>(units[i] & 0xff);
    }
    return m + 1;
}

// The limit of 512 matches the chars buffer in osta_compress. capacity must not be 0, or capacity
// - 1 would wrap; both callers return before that.
std::size_t unit_count(std::size_t n, std::size_t capacity) {
    if (n > 512) n = 512;
    return n > capacity - 1 ? capacity - 1 : n;
}

}  // namespace

std::size_t osta_compress(uint8_t* out, std::size_t capacity, const std::string& text, std::size_t max_chars,
                          const udf_char_map& map) {
    if (capacity == 0) return 0;
    const std::size_t n = unit_count(text.size() < max_chars ? text.size() : max_chars, capacity);
    char16_t chars[512];
    for (std::size_t i = 0; i < n; ++i) chars[i] = static_cast<char16_t>(map[static_cast<uint8_t>(text[i])]);
    return compress_units(out, capacity, chars, n, n);
}

// Empty input still gives one byte, the compression ID 8; only a capacity of 0 returns 0.
std::size_t osta_compress_units(uint8_t* out, std::size_t capacity, std::u16string_view units) {
    if (capacity == 0) return 0;
    return compress_units(out, capacity, units.data(), unit_count(units.size(), capacity), units.size());
}

// The last byte of the field holds the number of bytes used, compression ID included, so the text
// gets width - 1 bytes. An empty text leaves the field all zero, not a lone compression ID. UTF-8
// is decoded first because the byte map takes each byte as one character.
void encode_dstring(uint8_t* out, const std::string& text, std::size_t width, std::size_t max_chars,
                    const charset_table* table, bool pairs) {
    std::memset(out, 0, width);
    if (text.empty() || width < 2) return;
    std::size_t n = is_utf8(table)
                        ? osta_compress_units(out, width - 1, joliet_characters(text, max_chars, table, pairs))
                        : osta_compress(out, width - 1, text, max_chars, table);
    out[width - 1] = static_cast<uint8_t>(n);
}

void encode_udf_time(uint8_t* out, const uint8_t* iso_date) {
    const int offset = static_cast<int8_t>(iso_date[6]);
    // The zone counts quarter hours and becomes minutes in 12-bit two's complement under type 1:
    // -20 gives -300 minutes, 0xED4, stored as 0x1ED4.
    put16(out + 0, 0x1000u | (static_cast<uint32_t>(offset * 15) & 0x0FFFu));
    put16(out + 2, static_cast<uint32_t>(iso_date[0]) + 1900);
    out[4] = iso_date[1];
    out[5] = iso_date[2];
    out[6] = iso_date[3];
    out[7] = iso_date[4];
    out[8] = iso_date[5];
    out[9] = 0;
    out[10] = 0;
    out[11] = 0;
}

void put_charspec(uint8_t* out) {
    std::memset(out, 0, 64);
    static const char name[] = "OSTA Compressed Unicode";
    std::memcpy(out + 1, name, sizeof name - 1);
}

// The identifier is cut at 23 bytes and the suffix at 8, filling bytes 1 to 23 and 24 to 31; a
// full identifier has no terminating zero.
void put_regid(uint8_t* out, uint8_t flags, const char* identifier, const uint8_t* suffix, std::size_t suffix_len) {
    std::memset(out, 0, 32);
    out[0] = flags;
    std::size_t n = std::strlen(identifier);
    std::memcpy(out + 1, identifier, n > 23 ? 23 : n);
    if (suffix) std::memcpy(out + 24, suffix, suffix_len > 8 ? 8 : suffix_len);
}

void put_implementation_regid(uint8_t* out) { put_regid(out, 0, "*talvane", nullptr, 0); }

void put_domain_regid(uint8_t* out) {
    static const uint8_t suffix[3] = {0x02, 0x01, 0x03};
    put_regid(out, 0, "*OSTA UDF Compliant", suffix, sizeof suffix);
}

// The tag records the sector, so an anchor written at another sector needs its own call.
void make_udf_anchor(uint8_t* sector_buf, uint32_t sector, uint32_t main_seq, uint32_t reserve_seq) {
    std::memset(sector_buf, 0, UDF_BLOCK);
    put32(sector_buf + 16, 32768);
    put32(sector_buf + 20, main_seq);
    put32(sector_buf + 24, 32768);
    put32(sector_buf + 28, reserve_seq);
    fill_descriptor_tag(sector_buf, UDF_TAG_ANCHOR, sector, 512);
}

namespace {

// The fields of a file entry that differ from one entry to the next; returns
// the entry's length.
uint32_t put_own_file_entry_fields(uint8_t* b, const udf_file_entry_fields& f) {
    put64(b + 56, f.length);
    put64(b + 64, f.length / UDF_BLOCK + (f.length % UDF_BLOCK ? 1 : 0));
    if (f.iso_date) {
        encode_udf_time(b + 72, f.iso_date);
        std::memcpy(b + 84, b + 72, 12);
        std::memcpy(b + 96, b + 72, 12);
    }
    put64(b + 160, f.unique_id);
    uint64_t remaining = f.length;
    uint32_t position = f.data_location;
    uint32_t ads = 0;
    // An empty file gets no descriptor and an entry of 176 bytes; one extent makes it 184.
    // Advancing by chunk / UDF_BLOCK relies on every extent but the last being whole blocks.
    while (remaining > 0 && ads < UDF_MAX_SHORT_ADS) {
        uint32_t chunk = remaining <= UDF_MAX_EXTENT ? static_cast<uint32_t>(remaining) : UDF_MAX_EXTENT;
        put32(b + 176 + 8 * ads, chunk);
        put32(b + 180 + 8 * ads, position);
        position += chunk / UDF_BLOCK;
        remaining -= chunk;
        ++ads;
    }
    put32(b + 172, 8 * ads);
    return 176 + 8 * ads;
}

// The fields that file entries of one owner, group, kind and link count
// share.
void put_shared_file_entry_fields(uint8_t* b, const udf_file_entry_fields& f) {
    // ICB tag
    put32(b + 16, 0);
    put16(b + 20, 4);
    put16(b + 22, 0);
    put16(b + 24, 1);
    b[27] = f.directory ? 4 : 5;
    put16(b + 34, 0x0230);
    put32(b + 36, f.uid);
    put32(b + 40, f.gid);
    // Five permission bits for each of three classes: 0x1084 is 4 (read) in each, 0x14A5 is 5
    // (read and execute).
    put32(b + 44, f.directory ? 0x14A5 : 0x1084);
    put16(b + 48, f.link_count);
    put32(b + 108, 1);
    put_implementation_regid(b + 128);
    put32(b + 168, 0);
}

// Where the fields of a file entry lie: bytes 16 .. 55 and 108 .. 159 are
// shared, 56 .. 107 and from 160 on its own.
constexpr uint32_t OWN_FIRST = 56;
// These bounds must follow any field moved between the two functions above, since the maker reuses
// the CRC of the shared ranges.
constexpr uint32_t SHARED_AGAIN = 108;
constexpr uint32_t OWN_AGAIN = 160;

}  // namespace

// Does not clear b: bytes that neither helper writes, such as 112 to 127, and the times when
// iso_date is null, keep the caller's values and enter the CRC.
uint32_t make_udf_file_entry(uint8_t* b, const udf_file_entry_fields& f) {
    put_shared_file_entry_fields(b, f);
    const uint32_t length = put_own_file_entry_fields(b, f);
    fill_descriptor_tag(b, UDF_TAG_FILE_ENTRY, f.tag_location, length);
    return length;
}

udf_file_entry_maker::udf_file_entry_maker(const udf_file_entry_fields& shared) {
    put_shared_file_entry_fields(fixed_.data(), shared);
    head_crc_ = static_cast<uint16_t>(crc_continue(0, fixed_.data() + 16, OWN_FIRST - 16));
    middle_crc_ = static_cast<uint16_t>(crc_continue(0, fixed_.data() + SHARED_AGAIN, OWN_AGAIN - SHARED_AGAIN));
    // The CRC is linear: carried over zero bytes, each bit of it gives its
    // own share.
    const uint8_t zeros[OWN_AGAIN - SHARED_AGAIN] = {};
    uint16_t bit_share[16];
    for (int bit = 0; bit < 16; ++bit)
        bit_share[bit] = static_cast<uint16_t>(crc_continue(1u << bit, zeros, sizeof zeros));
    // Splits the 16-bit CRC into two bytes, so that carrying it over the 52 middle bytes takes two
    // lookups: 0x8001 becomes the share of bit 15 XOR that of bit 0.
    for (unsigned v = 0; v < 256; ++v) {
        uint16_t high = 0, low = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if (v & (1u << bit)) {
                high ^= bit_share[bit + 8];
                low ^= bit_share[bit];
            }
        }
        over_middle_[0][v] = high;
        over_middle_[1][v] = low;
    }
}

// Owner, group, kind and link count come from the constructor's fields; those in f are ignored, so
// f must agree with them.
uint32_t udf_file_entry_maker::make(uint8_t* b, const udf_file_entry_fields& f) const {
    std::memcpy(b, fixed_.data(), fixed_.size());
    const uint32_t length = put_own_file_entry_fields(b, f);
    unsigned crc = crc_continue(head_crc_, b + OWN_FIRST, SHARED_AGAIN - OWN_FIRST);
    // Joins the CRC so far, carried over the middle range, with that range's own CRC from 0. With
    // one extent, 76 bytes are hashed here instead of 168.
    crc = over_middle_[0][crc >> 8] ^ over_middle_[1][crc & 0xff] ^ middle_crc_;
    crc = crc_continue(crc, b + OWN_AGAIN, length - OWN_AGAIN);
    seal_descriptor_tag(b, UDF_TAG_FILE_ENTRY, f.tag_location, length, crc);
    return length;
}

uint32_t make_udf_file_ident(uint8_t* b, uint32_t tag_location, const uint8_t* id, std::size_t id_len,
                             bool directory, bool parent, uint32_t entry_location, uint32_t unique_id) {
    uint32_t length = udf_ident_length(id_len);
    // Clears the padding after the name too, as the CRC covers the full length.
    std::memset(b, 0, length);
    put16(b + 16, 1);
    b[18] = static_cast<uint8_t>((directory ? 0x02 : 0) | (parent ? 0x08 : 0));
    // The length has one byte here, so id_len must not exceed 255.
    b[19] = static_cast<uint8_t>(id_len);
    put32(b + 20, UDF_BLOCK);
    put32(b + 24, entry_location);
    put16(b + 28, 0);
    put16(b + 30, 0);
    put32(b + 32, unique_id);
    put16(b + 36, 0);
    // id is not read when id_len is 0, so it may then be null.
    if (id_len) std::memcpy(b + 38, id, id_len);
    fill_descriptor_tag(b, UDF_TAG_FILE_IDENTIFIER, tag_location, length);
    return length;
}

}  // namespace talvane
