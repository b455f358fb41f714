// UDF encodings (descriptor tags, compressed Unicode, d-strings, time
// stamps, file entries and identifiers) and the DVD-Video title layout over
// directories held in memory: the IFO reader's checks, the pads, the file
// pad lookup and the sort weights.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "charset/charset.h"
#include "charset/charset_state.h"
#include "core/encoding.h"
#include "core/run_context.h"
#include "udf/dvd_layout.h"
#include "udf/udf_encoding.h"
#include "udf/udf_tree.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

// Returning uint32_t keeps the comparisons with literals such as 261u between unsigned types.
uint32_t le16(const uint8_t* p) { return get_16_le(p); }
uint32_t le32(const uint8_t* p) { return get_32_le(p); }

const charset_table* table_named(run_context& ctx, const char* name) {
    // The lookup searches the same charset_state that this call fills, so the registration has to
    // come first.
    register_builtin_charsets(ctx.state<charset_state>());
    return find_charset(ctx.state<charset_state>(), name);
}

TEST(UdfEncoding, CrcOfTheStandardExample) {
    const uint8_t bytes[] = {0x70, 0x6A, 0x77};
    EXPECT_EQ(udf_crc(bytes, 3), 0x3299);
    // The CRC starts from 0 and has no final inversion, so an empty range gives 0.
    EXPECT_EQ(udf_crc(bytes, 0), 0);
}

TEST(UdfEncoding, CrcAgreesWithTheBitwiseDefinition) {
    // A slow model to compare with: polynomial 0x1021, start value 0, highest bit first. Each byte
    // enters at the top of the 16-bit value and is shifted out bit by bit. For the single byte
    // 0x01, c starts as 0x0100, reaches 0x8000 after seven shifts, and the eighth gives 0x1021.
    auto bitwise = [](const uint8_t* p, std::size_t n) {
        unsigned c = 0;
        for (std::size_t i = 0; i < n; ++i) {
            c ^= unsigned(p[i]) << 8;
            for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? ((c << 1) ^ 0x1021) & 0xffff : (c << 1) & 0xffff;
        }
        return static_cast<uint16_t>(c);
    };
    std::vector<uint8_t> data(2110);
    // A fixed seed gives the same bytes on each run. The unsigned product wraps modulo 2^32 by
    // definition, and the byte is taken from bit 16 upwards because the low bits of such a
    // generator repeat quickly.
    uint32_t x = 12345;
    for (uint8_t& b : data) {
        x = x * 1103515245 + 12345;
        b = static_cast<uint8_t>(x >> 16);
    }
    for (std::size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 160, 496, 2032, 2100})
        for (std::size_t start : {0, 1, 3})
            EXPECT_EQ(udf_crc(data.data() + start, n), bitwise(data.data() + start, n)) << n << " at " << start;
}

TEST(UdfEncoding, TagHoldsCrcChecksumAndLocation) {
    std::vector<uint8_t> b(512, 0);
    for (int i = 16; i < 512; ++i) b[i] = static_cast<uint8_t>(i * 7);
    // The last argument is the length of the whole descriptor with its 16-byte tag, so the CRC
    // covers 200 - 16 = 184 bytes. The body must be filled before the call. It is filled past byte
    // 200 here, so a CRC over too many bytes would differ.
    fill_descriptor_tag(b.data(), 261, 0x12345678, 200);
    EXPECT_EQ(le16(&b[0]), 261u);
    EXPECT_EQ(le16(&b[2]), 2u);
    EXPECT_EQ(b[5], 0);
    EXPECT_EQ(le16(&b[6]), 0u);
    EXPECT_EQ(le16(&b[8]), udf_crc(&b[16], 184));
    EXPECT_EQ(le16(&b[10]), 184u);
    EXPECT_EQ(le32(&b[12]), 0x12345678u);
    // The checksum is the sum of the other fifteen tag bytes modulo 256. Byte 4 holds the result
    // and is left out. The CRC fields are part of the sum, so they must be in place before it is
    // taken.
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i)
        if (i != 4) sum += b[i];
    EXPECT_EQ(b[4], sum & 0xff);
}

TEST(UdfEncoding, CompressedUnicodeTable) {
    test_context ctx;
    const charset_table* latin9 = table_named(ctx, "iso8859-15");
    ASSERT_NE(latin9, nullptr);
    // The limit counts characters of the name, while the capacity counts output bytes with the
    // leading compression id. That is why limit 3 and capacity 4 both leave "abc".
    struct row {
        std::string text;
        std::size_t capacity, limit;
        std::vector<uint8_t> want;
    };
    // In ISO 8859-15 byte 0xE9 is U+00E9 and fits in 8 bits, while 0xA4 is the euro sign, U+20AC,
    // and does not. In the last row capacity 6 leaves 5 bytes after the id; that is rounded down
    // to 4, which holds two whole units.
    const std::vector<row> rows = {
        {"abc", 512, 64, {8, 'a', 'b', 'c'}},
        {"caf\xe9", 512, 64, {8, 'c', 'a', 'f', 0xe9}},
        // one character above 0xFF switches the whole name to 16 bits
        {"a\xa4", 512, 64, {16, 0, 'a', 0x20, 0xac}},
        // characters Joliet does not allow become "_"
        {"a:b;1", 512, 64, {8, 'a', '_', 'b', '_', '1'}},
        // the name limit and the capacity cut the text
        {"abcdef", 512, 3, {8, 'a', 'b', 'c'}},
        {"abcdef", 4, 64, {8, 'a', 'b', 'c'}},
        // 16 bits: cut to an even count that fits capacity - 1
        {"\xa4\xa4\xa4", 6, 64, {16, 0x20, 0xac, 0x20, 0xac}},
    };
    for (const row& r : rows) {
        uint8_t out[512] = {};
        std::size_t n = osta_compress(out, r.capacity, r.text, r.limit, latin9);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), r.want) << r.text;
    }
}

TEST(UdfEncoding, DstringKeepsItsLengthInTheLastByte) {
    test_context ctx;
    const charset_table* t = table_named(ctx, "iso8859-1");
    uint8_t out[32];
    // The non-zero fill shows that encode_dstring writes the zero padding itself and does not rely
    // on a cleared field.
    std::memset(out, 0xee, sizeof out);
    encode_dstring(out, "CDROM", 32, 64, t);
    EXPECT_EQ(out[0], 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), 5), "CDROM");
    for (int i = 6; i < 31; ++i) EXPECT_EQ(out[i], 0) << i;
    // The count includes the compression id: 1 + 5 characters = 6.
    EXPECT_EQ(out[31], 6);
    // 40 characters: 30 fit beside the compression id and the length
    encode_dstring(out, std::string(40, 'x'), 32, 64, t);
    EXPECT_EQ(out[31], 31);
    EXPECT_EQ(out[30], 'x');
    // an empty text leaves the whole field zero
    encode_dstring(out, "", 32, 64, t);
    // The field still held the 40-character text's bytes, so the zeros prove that it is cleared.
    // Even the compression id and the length byte are 0 for an empty text.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(out[i], 0) << i;
}

// Names from UTF-8 host names: Joliet characters (UTF-16 units) compressed
// with 8 bits when every unit is below 256, else 16; a surrogate pair is
// never cut by the capacity.
TEST(UdfEncoding, CompressedUnicodeOfUtf8Names) {
    struct row {
        std::u16string units;
        std::size_t capacity;
        std::vector<uint8_t> want;
    };
    // Units are written high byte first, and one wide unit makes the narrow ones take two bytes as
    // well. The pair rows need 1 + 3 * 2 = 7 bytes. Capacities 5 and 6 both leave room for two
    // units, which would split the pair, so "a" stands alone. The id stays 16 although the unit
    // that remains is narrow.
    const std::vector<row> rows = {
        {u"caf\u00e9", 512, {8, 'c', 'a', 'f', 0xe9}},
        {u"\u65e5a", 512, {16, 0x65, 0xe5, 0, 'a'}},
        {u"a\xd83d\xde00", 512, {16, 0, 'a', 0xd8, 0x3d, 0xde, 0x00}},
        {u"a\xd83d\xde00", 5, {16, 0, 'a'}},                   // the pair does not fit: left out whole
        {u"a\xd83d\xde00", 6, {16, 0, 'a'}},
        {u"ab\u00e9", 3, {8, 'a', 'b'}},
    };
    for (const row& r : rows) {
        uint8_t out[512] = {};
        std::size_t n = osta_compress_units(out, r.capacity, r.units);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), r.want) << r.capacity;
    }
    // d-strings of UTF-8 text: the volume identifier "Caf\u00e9 \u0395".
    test_context ctx;
    const charset_table* utf8 = table_named(ctx, "utf-8");
    uint8_t field[32];
    encode_dstring(field, "Caf\xc3\xa9 \xce\x95", 32, 64, utf8);
    // Six characters become six units because U+0395 is above 255: 1 + 6 * 2 = 13 bytes, which is
    // also the value in the last byte of the field.
    const std::vector<uint8_t> want = {16, 0, 'C', 0, 'a', 0, 'f', 0, 0xe9, 0, ' ', 0x03, 0x95};
    EXPECT_EQ(std::vector<uint8_t>(field, field + want.size()), want);
    EXPECT_EQ(field[31], want.size());
    // Without the Greek letter the text fits in 8 bits. The two UTF-8 bytes of the accented letter
    // become one unit, so the count is 1 + 4 = 5.
    encode_dstring(field, "caf\xc3\xa9", 32, 64, utf8);
    EXPECT_EQ(field[0], 8);
    EXPECT_EQ(field[4], 0xe9);
    EXPECT_EQ(field[31], 5);
    encode_dstring(field, "x\xf0\x9f\x98\x80", 32, 64, utf8, false);   // no pairs: "_"
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field + 1), 2), "x_");
}

// With UDF alone the names may have 255 characters; the identifier holds
// 127 sixteen-bit units, and an emoji at that cut is left out whole.
TEST(UdfEncoding, Utf8IdentifierCutKeepsPairs) {
    test_context ctx;
    ctx.opts.joliet_name_limit = 255;
    ctx.opts.input_charset = "utf-8";
    // udf_identifier gets no charset argument and works from ctx, so the options are set and the
    // charsets selected before it is called.
    ASSERT_TRUE(select_charsets(ctx).ok());
    const std::string emoji = "\xf0\x9f\x98\x80";
    // The length includes the compression id and must fit the identifier's one-byte length field,
    // so it stops at 255. That gives 1 + 126 * 2 = 253, 1 + 127 * 2 = 255, 1 + 127 = 128, and for
    // 300 narrow characters 1 + 254 = 255. In the first row unit 127 belongs to the emoji and the
    // id stays 16; in the third the first 127 units are all narrow.
    struct row {
        std::string name;
        std::size_t length;
        uint8_t id;
    } rows[] = {
        {std::string(126, 'a') + emoji + "b", 253, 16},    // 126 units; the pair would be units 127 and 128
        {std::string(125, 'a') + emoji + "b", 255, 16},    // the pair fits as units 126 and 127
        {std::string(127, 'a') + emoji, 128, 8},           // 127 leading narrow characters: 8 bits keep them
        {std::string(300, 'a'), 255, 8},
    };
    for (const row& r : rows) {
        file_node e;
        e.name = r.name;
        uint8_t out[512];
        const std::size_t n = udf_identifier(ctx, e, out);
        EXPECT_EQ(n, r.length) << r.name.size();
        EXPECT_EQ(out[0], r.id) << r.name.size();
        if (out[0] == 16) {
            // Reads back the last big-endian unit. A value from 0xD800 to 0xDBFF is the first half
            // of a surrogate pair, so finding one at the end would mean that the cut had split it.
            // A second half is fine, as in the row where the pair fits.
            const unsigned last = out[n - 2] << 8 | out[n - 1];
            EXPECT_FALSE(last >= 0xD800 && last <= 0xDBFF);
        }
    }
}

TEST(UdfEncoding, TimeStampFromRecordDate) {
    // 2023-11-14 22:13:20 at UTC+1 (four quarter hours) and at UTC-5.
    const uint8_t east[7] = {123, 11, 14, 22, 13, 20, 4};
    uint8_t out[12];
    encode_udf_time(out, east);
    // The low twelve bits hold the zone offset in minutes, so four quarter hours become 4 * 15 =
    // 60. The upper four bits hold the type of the time stamp, here 1.
    EXPECT_EQ(le16(out), 0x1000u | 60u);
    // The ISO record counts years from 1900, so 123 becomes 2023. It ends at whole seconds, which
    // leaves the three finer fields at zero in the next check.
    EXPECT_EQ(le16(out + 2), 2023u);
    EXPECT_EQ(std::vector<uint8_t>(out + 4, out + 12), (std::vector<uint8_t>{11, 14, 22, 13, 20, 0, 0, 0}));
    const uint8_t west[7] = {70, 1, 1, 0, 0, 0, static_cast<uint8_t>(-20)};
    encode_udf_time(out, west);
    // Minus 20 quarter hours is -300 minutes. In twelve-bit two's complement that is 4096 - 300 =
    // 0xED4, making the whole field 0x1ED4. Without the mask the sign bits would overwrite the
    // type.
    EXPECT_EQ(le16(out), 0x1000u | (static_cast<uint32_t>(-300) & 0x0FFF));
    EXPECT_EQ(le16(out + 2), 1970u);
}

TEST(UdfEncoding, FileEntryShortAdsCoverTheWholeLength) {
    struct row {
        uint64_t length;
        std::vector<std::pair<uint32_t, uint32_t>> ads;   // length, position
    };
    const uint64_t five_gib = 5ull << 30;
    // Lengths are in bytes and positions in 2048-byte blocks, so each further extent starts
    // UDF_MAX_EXTENT / 2048 blocks after the one before. The rows test the edges: an empty file
    // has no descriptor, exactly one full extent has one, and a single byte more opens a second of
    // length 1. Five GiB and a bit needs six.
    const std::vector<row> rows = {
        {0, {}},
        {1, {{1, 100}}},
        {UDF_MAX_EXTENT, {{UDF_MAX_EXTENT, 100}}},
        {uint64_t(UDF_MAX_EXTENT) + 1, {{UDF_MAX_EXTENT, 100}, {1, 100 + UDF_MAX_EXTENT / 2048}}},
        {five_gib + 12345,
         {{UDF_MAX_EXTENT, 100},
          {UDF_MAX_EXTENT, 100 + 1 * (UDF_MAX_EXTENT / 2048)},
          {UDF_MAX_EXTENT, 100 + 2 * (UDF_MAX_EXTENT / 2048)},
          {UDF_MAX_EXTENT, 100 + 3 * (UDF_MAX_EXTENT / 2048)},
          {UDF_MAX_EXTENT, 100 + 4 * (UDF_MAX_EXTENT / 2048)},
          {static_cast<uint32_t>(five_gib + 12345 - 5ull * UDF_MAX_EXTENT), 100 + 5 * (UDF_MAX_EXTENT / 2048)}}},
    };
    const uint8_t date[7] = {100, 2, 3, 4, 5, 6, 0};
    for (const row& r : rows) {
        std::vector<uint8_t> b(2048, 0);
        udf_file_entry_fields f;
        f.tag_location = 7;
        f.data_location = 100;
        f.length = r.length;
        f.iso_date = date;
        f.unique_id = 321;
        uint32_t len = make_udf_file_entry(b.data(), f);
        // The fixed part is 176 bytes and each allocation descriptor adds 8, so the largest row
        // gives 176 + 6 * 8 = 224.
        ASSERT_EQ(len, 176 + 8 * r.ads.size());
        EXPECT_EQ((r.length + UDF_MAX_EXTENT - 1) / UDF_MAX_EXTENT, r.ads.size());   // the fewest that hold it
        EXPECT_EQ(le16(&b[0]), 261u);
        EXPECT_EQ(le16(&b[10]), len - 16);
        EXPECT_EQ(le16(&b[8]), udf_crc(&b[16], len - 16));
        EXPECT_EQ(b[27], 5);
        EXPECT_EQ(le16(&b[34]), 0x0230u);
        // The owner was not set in f, and its default is written as all ones.
        EXPECT_EQ(le32(&b[36]), 0xFFFFFFFFu);
        EXPECT_EQ(le32(&b[44]), 0x1084u);
        EXPECT_EQ(take_le(&b[56], 64), r.length);
        // The count of recorded blocks is rounded up: 1 byte takes one block, and an empty file
        // takes none.
        EXPECT_EQ(take_le(&b[64], 64), (r.length + 2047) / 2048);
        EXPECT_EQ(le16(&b[74]), 2000u);
        // The record has one date, so the three time stamps at 72, 84 and 96 must be equal.
        // Checking the year in the first one covers the others.
        EXPECT_EQ(std::memcmp(&b[72], &b[84], 12), 0);
        EXPECT_EQ(std::memcmp(&b[72], &b[96], 12), 0);
        EXPECT_EQ(take_le(&b[160], 64), 321u);
        EXPECT_EQ(le32(&b[172]), 8 * r.ads.size());
        // The extent lengths must add up to exactly the file length; a shortfall would lose the
        // end of the file for a reader.
        uint64_t total = 0;
        for (std::size_t i = 0; i < r.ads.size(); ++i) {
            EXPECT_EQ(le32(&b[176 + 8 * i]), r.ads[i].first) << i;
            EXPECT_EQ(le32(&b[180 + 8 * i]), r.ads[i].second) << i;
            total += le32(&b[176 + 8 * i]);
        }
        EXPECT_EQ(total, r.length);
        for (std::size_t i = len; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
    }
}

TEST(UdfEncoding, FileEntryMakerGivesTheSameBytes) {
    const uint8_t date[7] = {126, 6, 1, 12, 0, 59, static_cast<uint8_t>(-20)};
    const uint64_t lengths[] = {0, 1, 2047, 2048, 123456789, UDF_MAX_EXTENT, uint64_t(UDF_MAX_EXTENT) + 1,
                                (5ull << 30) + 12345};
    for (bool directory : {false, true}) {
        for (uint32_t owner : {0xFFFFFFFFu, 0u, 1234u}) {
            udf_file_entry_fields shared;
            shared.uid = owner;
            // The exclusive or with a non-zero number keeps the gid different from the uid, so
            // that swapped fields would show.
            shared.gid = owner ^ 0x5a5a;
            shared.directory = directory;
            shared.link_count = directory ? 3 : 1;
            // The maker is built once from the fields that stay the same for many entries;
            // location, length, date and id come with each make call. The result must match what
            // make_udf_file_entry builds from nothing.
            const udf_file_entry_maker maker(shared);
            // Earlier bytes of the sector must not leak into the next entry.
            std::vector<uint8_t> made(2048, 0);
            for (uint64_t length : lengths) {
                for (const uint8_t* when : {static_cast<const uint8_t*>(date), static_cast<const uint8_t*>(nullptr)}) {
                    // Starting from a copy of shared keeps the owner, kind and link count equal to
                    // those the maker was built with. Different values in f would make the
                    // comparison meaningless.
                    udf_file_entry_fields f = shared;
                    f.tag_location = static_cast<uint32_t>(length % 100000) + 7;
                    f.data_location = 100 + static_cast<uint32_t>(length >> 20);
                    f.length = length;
                    f.iso_date = when;
                    f.unique_id = 0x80000000u + static_cast<uint32_t>(length);
                    std::vector<uint8_t> plain(2048, 0);
                    const uint32_t n = make_udf_file_entry(plain.data(), f);
                    ASSERT_EQ(maker.make(made.data(), f), n) << length;
                    EXPECT_EQ(std::memcmp(plain.data(), made.data(), n), 0) << length << " " << directory;
                    EXPECT_EQ(le16(&made[8]), udf_crc(&made[16], n - 16));
                    // Clears just the n bytes that make reported. A stray byte written past n
                    // stays in the buffer and can then show up in the comparison of a longer
                    // entry.
                    std::memset(made.data(), 0, n);
                }
            }
        }
    }
}

TEST(UdfEncoding, DirectoryEntryAndIdentifiers) {
    std::vector<uint8_t> b(2048, 0);
    udf_file_entry_fields f;
    f.directory = true;
    f.length = 40;
    f.link_count = 3;
    f.data_location = 3;
    f.tag_location = 2;
    make_udf_file_entry(b.data(), f);
    EXPECT_EQ(b[27], 4);
    EXPECT_EQ(le32(&b[44]), 0x14A5u);
    EXPECT_EQ(le16(&b[48]), 3u);
    // no date given: the three times stay zero
    for (int i = 72; i < 108; ++i) EXPECT_EQ(b[i], 0) << i;

    std::vector<uint8_t> id(64, 0xee);
    // The parent's entry has no name, so its length is the 38 fixed bytes rounded up to a multiple
    // of four, 40. The CRC then covers 40 - 16 = 24 bytes, and 0x0A joins the directory bit 2 with
    // the parent bit 8.
    EXPECT_EQ(make_udf_file_ident(id.data(), 3, nullptr, 0, true, true, 2, 0), 40u);
    EXPECT_EQ(id[18], 0x0A);
    EXPECT_EQ(id[19], 0);
    EXPECT_EQ(le32(&id[20]), 2048u);
    EXPECT_EQ(le32(&id[24]), 2u);
    EXPECT_EQ(le16(&id[10]), 24u);
    EXPECT_EQ(le32(&id[12]), 3u);
    const uint8_t name[] = {8, 'a', 'b', 'c', 'd'};
    // Here 38 + 5 = 43 is rounded up to 44. Byte 43 is padding and must be set to zero by the
    // call, since the buffer was filled with 0xee.
    EXPECT_EQ(make_udf_file_ident(id.data(), 9, name, 5, false, false, 77, 1234), 44u);
    EXPECT_EQ(id[18], 0);
    EXPECT_EQ(id[19], 5);
    EXPECT_EQ(le32(&id[32]), 1234u);
    EXPECT_EQ(std::memcmp(&id[38], name, 5), 0);
    EXPECT_EQ(id[43], 0);
    for (std::size_t n = 1; n < 300; ++n) EXPECT_EQ(udf_ident_length(n) % 4, 0u);
    // These lengths sit on both sides of the rounding step: 38 + 2 = 40 needs no padding, while 38
    // + 3 = 41 moves on to 44.
    EXPECT_EQ(udf_ident_length(0), 40u);
    EXPECT_EQ(udf_ident_length(2), 40u);
    EXPECT_EQ(udf_ident_length(3), 44u);
}

TEST(UdfEncoding, AnchorPointsAtBothSequences) {
    std::vector<uint8_t> b(2048, 0xee);
    make_udf_anchor(b.data(), 256, 32, 48);
    EXPECT_EQ(le16(&b[0]), 2u);
    EXPECT_EQ(le32(&b[12]), 256u);
    // Each sequence is 32768 bytes, or 16 sectors, so the second one at 48 follows directly on the
    // first at 32.
    EXPECT_EQ(le32(&b[16]), 32768u);
    EXPECT_EQ(le32(&b[20]), 32u);
    EXPECT_EQ(le32(&b[24]), 32768u);
    EXPECT_EQ(le32(&b[28]), 48u);
    // The CRC length comes from a 512-byte descriptor, 512 - 16 = 496, although the call clears
    // the whole 2048-byte sector, as the loop below checks.
    EXPECT_EQ(le16(&b[10]), 496u);
    for (std::size_t i = 32; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
}

// ---- DVD-Video title layout over a directory in memory ----------------

// An IFO of `sectors` sectors with the fields every IFO has.
std::vector<uint8_t> ifo_bytes(const char* kind, uint32_t sectors, uint32_t last, uint32_t ifo_last,
                               uint32_t menu_start, uint32_t at_196) {
    // Numbers in an IFO are big-endian. The fields at 12 and 28 are last sector numbers, not
    // counts, so a span is the value plus 1. A menu start of 0 means no menu. The field at 196 has
    // two uses: the sector of the title table in the video manager, and the start of the title
    // VOBs in a title set. The kind must have at least 12 characters.
    std::vector<uint8_t> b(std::size_t(sectors) * 2048, 0);
    std::memcpy(b.data(), kind, 12);
    set_32_be(&b[12], last);
    set_32_be(&b[28], ifo_last);
    set_32_be(&b[192], menu_start);
    set_32_be(&b[196], at_196);
    return b;
}

// An IFO gets real bytes because its fields are read, while a VOB or BUP gets a size alone, which
// is all that the pads are worked out from.
struct memory_dvd : memory_dvd_directory {
    // The video manager gets its title table in its second sector.
    void add_vmg(uint32_t sectors, uint32_t last, uint32_t ifo_last, uint32_t menu_start, uint16_t sets,
                 const std::vector<std::pair<uint8_t, uint32_t>>& titles) {
        // The final 1 puts the title table in sector 1, which is byte 2048. The sectors argument
        // must therefore be at least 2, or the writes below run past the buffer.
        std::vector<uint8_t> b = ifo_bytes("DVDVIDEO-VMG", sectors, last, ifo_last, menu_start, 1);
        set_16_be(&b[62], sets);
        set_16_be(&b[2048], static_cast<uint32_t>(titles.size()));
        // The table has an 8-byte header and then 12 bytes for each title, with the set number at
        // byte 6 and the set's start sector at byte 8. For the second title these are bytes 2074
        // and 2076.
        for (std::size_t i = 0; i < titles.size(); ++i) {
            b[2048 + 8 + 12 * i + 6] = titles[i].first;
            set_32_be(&b[2048 + 16 + 12 * i], titles[i].second);
        }
        // The size is taken before the next line moves b away. The backup is as long as the IFO it
        // copies.
        set_size("VIDEO_TS.BUP", b.size());
        add_file("VIDEO_TS.IFO", std::move(b));
    }
    void add_vts(int t, uint32_t sectors, uint32_t last, uint32_t ifo_last, uint32_t menu_start, uint32_t title_start) {
        char name[16];
        std::snprintf(name, sizeof name, "VTS_%02d_0.IFO", t);
        add_file(name, ifo_bytes("DVDVIDEO-VTS", sectors, last, ifo_last, menu_start, title_start));
        std::snprintf(name, sizeof name, "VTS_%02d_0.BUP", t);
        set_size(name, uint64_t(sectors) * 2048);
    }
};

// The path serves the messages alone; the files come from d. Its trailing slash is why the
// expected texts contain "/dvd//VIDEO_TS". On failure the result is empty and the reason is in
// messages.
std::optional<dvd_layout> layout_of(memory_dvd& d, std::string& messages) {
    return compute_dvd_layout(d, "/dvd/", messages);
}

TEST(DvdLayout, WorkedExample) {
    // The video manager ends at 999 with its IFO part at 0..15 and the menu
    // from 16; IFO 10 sectors, menu 900; one title set from 1000.
    memory_dvd d;
    d.add_vmg(10, 999, 15, 16, 1, {{1, 1000}});
    d.set_size("VIDEO_TS.VOB", 900 * 2048);
    // The last sector is inclusive, hence the - 1: IFO 4, titles 100 and BUP 4 fill sectors 0 to
    // 107. The 0 says that there is no menu, and the titles start at 4.
    d.add_vts(1, 4, 4 + 100 + 4 - 1, 3, 0, 4);
    d.set_size("VTS_01_1.VOB", 100 * 2048);
    std::string messages;
    std::optional<dvd_layout> l = layout_of(d, messages);
    ASSERT_TRUE(l) << messages;
    EXPECT_EQ(l->title_set_count, 1);
    // The IFO part spans 16 sectors, so 16 - 10 = 6.
    EXPECT_EQ(l->records[0].ifo_pad, 6);
    // The menu may run up to the backup: 999 - 16 - 10 + 1 = 974 sectors, of which 900 are used.
    // The backup span is then 1000 - 974 - 16 = 10, exactly its size, so its pad is 0.
    EXPECT_EQ(l->records[0].menu_pad, 74);
    EXPECT_EQ(l->records[0].bup_pad, 0);
    // A title set without menu: its title VOBs follow the IFO directly.
    EXPECT_EQ(l->records[1].ifo_pad, 0);
    EXPECT_EQ(l->records[1].menu_pad, 0);
    EXPECT_EQ(l->records[1].title_pad, 0);
    EXPECT_EQ(l->records[1].bup_pad, 0);
    EXPECT_EQ(l->records[1].title_vob_count, 1);
    EXPECT_EQ(dvd_file_pad(*l, "VIDEO_TS.IFO"), 6);
    EXPECT_EQ(dvd_file_pad(*l, "VIDEO_TS.VOB"), 74);
    EXPECT_EQ(dvd_file_pad(*l, "VIDEO_TS.BUP"), 0);
}

TEST(DvdLayout, PadsOfEverySetPlaceEveryFileWhereTheIfoSays) {
    // Two title sets; the first with a menu and two title parts, each with
    // gaps that the pads must fill; several titles share the first set.
    memory_dvd d;
    // Three titles name two sets. The first two share set 1 and its start sector 100, so the
    // layout has to count distinct sets rather than titles.
    d.add_vmg(2, 2 + 3 + 5 + 2 + 4 - 1, 1, 2 + 3, 2, {{1, 100}, {1, 100}, {2, 400}});
    d.set_size("VIDEO_TS.VOB", 5 * 2048);
    // IFO 4 sectors, span 6 (pad 2); menu 11 sectors at 6, title at 6+12
    // (pad 1); titles 20+30 sectors in a span of 55 (pad 5); BUP 4 sectors
    // at the end of the set; the next set 20 sectors after its end.
    d.add_vts(1, 4, 6 + 12 + 55 + 4 - 1, 5, 6, 18);
    d.set_size("VTS_01_0.VOB", 10 * 2048 + 100);   // occupies 11 sectors
    d.set_size("VTS_01_1.VOB", 20 * 2048);
    d.set_size("VTS_01_2.VOB", 30 * 2048);
    // IFO 3 sectors, no menu, the title VOBs 2 sectors after the IFO part.
    d.add_vts(2, 3, 5 + 7 + 3 - 1, 2, 0, 5);
    d.set_size("VTS_02_1.VOB", 7 * 2048);
    std::string messages;
    std::optional<dvd_layout> l = layout_of(d, messages);
    ASSERT_TRUE(l) << messages;
    // video manager: IFO 2 sectors, span max(5, 2) = 5 -> pad 3; menu span
    // 15 - 5 - 2 + 1 = 9 -> pad 4; backup span 100 - 9 - 5 = 86 -> pad 84
    EXPECT_EQ(l->records[0].ifo_pad, 3);
    EXPECT_EQ(l->records[0].menu_pad, 4);
    EXPECT_EQ(l->records[0].bup_pad, 84);
    const dvd_set_pads& one = l->records[1];
    EXPECT_EQ(one.ifo_pad, 2);
    EXPECT_EQ(one.menu_pad, 1);   // the menu's 11th sector takes one of the gap
    // The gap goes after the last part, so the title parts stay next to each other: 55 - (20 + 30)
    // = 5.
    EXPECT_EQ(one.title_pad, 5);
    EXPECT_EQ(one.title_vob_count, 2);
    // backup span 300 - 55 - 12 - 6 = 227 -> pad 223
    EXPECT_EQ(one.bup_pad, 223);
    EXPECT_EQ(dvd_file_pad(*l, "VTS_01_0.IFO"), 2);
    EXPECT_EQ(dvd_file_pad(*l, "VTS_01_0.VOB"), 1);
    EXPECT_EQ(dvd_file_pad(*l, "VTS_01_1.VOB"), 0);   // not the last part
    EXPECT_EQ(dvd_file_pad(*l, "VTS_01_2.VOB"), 5);
    EXPECT_EQ(dvd_file_pad(*l, "VTS_01_0.BUP"), 223);
    EXPECT_EQ(dvd_file_pad(*l, "VTS_02_0.IFO"), 2);
    EXPECT_EQ(dvd_file_pad(*l, "VTS_02_1.VOB"), 0);
    // No set follows the last one, so its backup has no later start sector to reach and gets no
    // pad.
    EXPECT_EQ(dvd_file_pad(*l, "VTS_02_0.BUP"), 0);
    // names outside the DVD's scheme, title sets beyond the count
    for (const char* name : {"VTS_03_0.IFO", "VTS_00_0.IFO", "VTS_1.VOB", "VTSX", "README", "VIDEO_TS.TXT", "AUDIO_TS.IFO"})
        EXPECT_EQ(dvd_file_pad(*l, name), 0) << name;
}

TEST(DvdLayout, NoTitleSetsRunsTheBackupToTheEndOfTheManager) {
    memory_dvd d;
    // IFO 2, menu 3 and BUP 2 fill sectors 0 to 6 exactly. With an empty title table there is no
    // start sector of a first set to pad towards, so the manager's own last sector is the end.
    d.add_vmg(2, 2 + 3 + 2 - 1, 1, 2, 0, {});
    d.set_size("VIDEO_TS.VOB", 3 * 2048);
    std::string messages;
    std::optional<dvd_layout> l = layout_of(d, messages);
    ASSERT_TRUE(l) << messages;
    EXPECT_EQ(l->title_set_count, 0);
    EXPECT_EQ(l->records[0].bup_pad, 0);
    EXPECT_EQ(dvd_file_pad(*l, "VTS_01_0.IFO"), 0);
}

TEST(DvdLayout, BadInputGivesItsMessage) {
    struct row {
        const char* what;
        // A plain function pointer accepts lambdas without captures, so each row must do its
        // damage through the directory it is given.
        void (*spoil)(memory_dvd&);
        const char* message;
    };
    // A directory with no gaps: the manager fills sectors 0 to 6, and the title set, which starts
    // at 7, has IFO 2, titles 4 and BUP 2.
    auto good = [](memory_dvd& d) {
        d.add_vmg(2, 2 + 3 + 2 - 1, 1, 2, 1, {{1, 7}});
        d.set_size("VIDEO_TS.VOB", 3 * 2048);
        d.add_vts(1, 2, 2 + 4 + 2 - 1, 1, 0, 2);
        d.set_size("VTS_01_1.VOB", 4 * 2048);
    };
    // The offsets are those written by ifo_bytes and add_vmg. The two cuts test different reads:
    // 12 bytes leave just the identifier, while 100 bytes keep the fields at 12, 28 and 62 but
    // lose those at 192 and 196. The message is compared whole, so text added before or after it
    // also fails a row.
    const std::vector<row> rows = {
        {"no video manager", [](memory_dvd& d) { d.remove("VIDEO_TS.IFO"); },
         "Failed to open VIDEO_TS.IFO\nCan't open VMG info.\n"},
        {"truncated header", [](memory_dvd& d) { d.bytes("VIDEO_TS.IFO").resize(12); },
         "Failed to read VIDEO_TS.IFO\nCan't open VMG info.\n"},
        {"truncated fields", [](memory_dvd& d) { d.bytes("VIDEO_TS.IFO").resize(100); },
         "Failed to read VIDEO_TS.IFO\nCan't open VMG info.\n"},
        {"wrong identifier", [](memory_dvd& d) { d.bytes("VIDEO_TS.IFO")[11] = 'X'; },
         "Giving up this is not a valid IFO file\nCan't open VMG info.\n"},
        {"title table past the end",
         [](memory_dvd& d) { set_32_be(&d.bytes("VIDEO_TS.IFO")[196], 0x7fffffff); },
         "Failed to read VIDEO_TS.IFO\nCan't open VMG info.\n"},
        {"titles past the end",
         [](memory_dvd& d) { set_16_be(&d.bytes("VIDEO_TS.IFO")[2048], 60000); },
         "Failed to read VIDEO_TS.IFO\nCan't open VMG info.\n"},
        {"zero title sets", [](memory_dvd& d) { set_16_be(&d.bytes("VIDEO_TS.IFO")[62], 0); },
         "/dvd//VIDEO_TS/VIDEO_TS.IFO lists 0 title sets, but its 1 titles do not begin one in each of them\n"},
        {"more title sets than starts", [](memory_dvd& d) { set_16_be(&d.bytes("VIDEO_TS.IFO")[62], 2); },
         "/dvd//VIDEO_TS/VIDEO_TS.IFO lists 2 title sets, but its 1 titles do not begin one in each of them\n"},
        {"title of another set", [](memory_dvd& d) { d.bytes("VIDEO_TS.IFO")[2048 + 8 + 6] = 2; },
         "/dvd//VIDEO_TS/VIDEO_TS.IFO lists 1 title sets, but its 1 titles do not begin one in each of them\n"},
        {"manager smaller than its files", [](memory_dvd& d) { set_32_be(&d.bytes("VIDEO_TS.IFO")[12], 5); },
         "Either VIDEO_TS.IFO or VIDEO_TS.VOB is not of correct size"},
        {"manager without menu too small",
         [](memory_dvd& d) {
             // Removing the menu first leads to the check for a manager without one. Last sector 2
             // then gives three sectors, too few for IFO 2 and BUP 2.
             d.remove("VIDEO_TS.VOB");
             set_32_be(&d.bytes("VIDEO_TS.IFO")[12], 2);
         },
         "IFO is not of correct size aborting\n"},
        {"no title set IFO", [](memory_dvd& d) { d.remove("VTS_01_0.IFO"); },
         "Failed to open VIDEO_TS.IFO\nCan't open VTS info.\n"},
        {"title set IFO larger than the set", [](memory_dvd& d) { set_32_be(&d.bytes("VTS_01_0.IFO")[12], 2); },
         "IFO is not of correct size aborting\n"},
        {"title VOBs larger than the set", [](memory_dvd& d) { d.set_size("VTS_01_1.VOB", 40 * 2048); },
         "Either VIDEO_TS.IFO or VIDEO_TS.VOB is not of correct size"},
        {"menu without its start",
         [](memory_dvd& d) {
             // The set now has a menu file of one sector while its IFO still gives the menu start
             // as 0. The last sector is raised to 20 so that the row does not fail for lack of
             // room.
             d.set_size("VTS_01_0.VOB", 2048);
             set_32_be(&d.bytes("VTS_01_0.IFO")[12], 20);
         },
         "/dvd//VIDEO_TS/VTS_01_0.IFO appears to be corrupted.\n"},
        {"set past the range of a pad", [](memory_dvd& d) { set_32_be(&d.bytes("VTS_01_0.IFO")[12], 0xfffffff0u); },
         "Sector counts in /dvd//VIDEO_TS/VTS_01_0.IFO are out of range.\n"},
    };
    for (const row& r : rows) {
        memory_dvd d;
        // Each row starts from a fresh directory that must first pass undamaged, which shows that
        // the failure comes from the spoil step and not from the setup or an earlier row.
        good(d);
        std::string ok_messages;
        ASSERT_TRUE(layout_of(d, ok_messages)) << ok_messages;
        r.spoil(d);
        std::string messages;
        EXPECT_FALSE(layout_of(d, messages)) << r.what;
        EXPECT_EQ(messages, r.message) << r.what;
    }
}

TEST(DvdLayout, SortWeightsPutTheFilesInDiscOrder) {
    test_context ctx;
    dir_node* root = ctx.tree.new_dir();
    ctx.tree.image_root = root;
    dir_node* video = ctx.tree.new_dir();
    video->parent = root;
    video->leaf_name = "VIDEO_TS";
    dir_node* other = ctx.tree.new_dir();
    other->parent = root;
    other->leaf_name = "EXTRA";
    // A VIDEO_TS inside VIDEO_TS has the right name but not the root as its parent, so it must not
    // count as the DVD directory.
    dir_node* deeper = ctx.tree.new_dir();
    deeper->parent = video;
    deeper->leaf_name = "VIDEO_TS";
    // Higher weights come first. A title set uses twelve: IFO, menu, nine title parts and BUP, so
    // set 1 runs from 11187 to 11176 and set 2 starts at 11187 - 12 = 11175. Audio names lie 10000
    // above their video counterparts. Names that miss the exact pattern, by case, digit count or a
    // prefix that does not go with the extension, return the default passed in, here -3.
    const std::vector<std::pair<const char*, int32_t>> rows = {
        {"VIDEO_TS.IFO", 11199}, {"VIDEO_TS.VOB", 11198}, {"VIDEO_TS.BUP", 11188}, {"VTS_01_0.IFO", 11187},
        {"VTS_01_0.VOB", 11186}, {"VTS_01_1.VOB", 11185}, {"VTS_01_9.VOB", 11177}, {"VTS_01_0.BUP", 11176},
        {"VTS_02_0.IFO", 11175}, {"AUDIO_TS.IFO", 21199}, {"ATS_01_1.AOB", 21185}, {"ATS_01_1.VOB", -3},
        {"VTS_01_1.AOB", -3},   {"VTS_1_1.VOB", -3},    {"VTS_01-1.VOB", -3},   {"VTS_01_1.VOBX", -3},
        {"video_ts.ifo", -3},   {"README", -3},         {"V", -3},              {"VTS_", -3},
    };
    for (const auto& [name, weight] : rows) EXPECT_EQ(dvd_sort_weight(ctx, name, *video, -3), weight) << name;
    EXPECT_EQ(dvd_sort_weight(ctx, "VIDEO_TS.IFO", *other, -3), -3);
    EXPECT_EQ(dvd_sort_weight(ctx, "VIDEO_TS.IFO", *deeper, -3), -3);
    EXPECT_EQ(dvd_sort_weight(ctx, "VIDEO_TS.IFO", *root, -3), -3);
}

}  // namespace
}  // namespace talvane
