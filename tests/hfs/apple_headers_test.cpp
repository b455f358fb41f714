// The Apple header parsers, fed the published layouts and their broken
// variants: short, truncated and lying headers give a clear "unusable"
// result and never a read past the bytes there are.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "hfs/apple_headers.h"

namespace talvane {
namespace {

using bytes = std::vector<uint8_t>;

// Grows the buffer with zeros when the value doesn't fit and never shrinks it, so fields can be
// written in any order and gaps stay zero. The resize comes first because it may move the data.
void put32(bytes& b, std::size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    set_32_be(b.data() + at, v);
}
void put16(bytes& b, std::size_t at, uint32_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    set_16_be(b.data() + at, v);
}
// Copies the string's full size without a terminator. A plain literal ends at its first zero byte,
// so contents with zeros need a string built with an explicit length.
void put(bytes& b, std::size_t at, const std::string& s) {
    if (b.size() < at + s.size()) b.resize(at + s.size());
    std::memcpy(b.data() + at, s.data(), s.size());
}

// 32 bytes of file Finder info.
std::string finder(const char* type, const char* creator, uint16_t flags, int16_t v = 0, int16_t h = 0) {
    std::string f(32, '\0');
    std::memcpy(f.data(), type, 4);
    std::memcpy(f.data() + 4, creator, 4);
    f[8] = static_cast<char>(flags >> 8);
    f[9] = static_cast<char>(flags);
    // The icon position is signed and stored big-endian in two's complement: -6 becomes the bytes
    // 0xFF and 0xFA.
    f[10] = static_cast<char>(v >> 8);
    f[11] = static_cast<char>(v);
    f[12] = static_cast<char>(h >> 8);
    f[13] = static_cast<char>(h);
    return f;
}

// An AppleSingle/AppleDouble file: header, entry table, entry contents.
struct apple_entry_spec {
    uint32_t id;
    std::string content;
    // Giving an offset makes the entry a mere claim: its table row is written but its content is
    // not. Tests use this to point past the end of the file.
    int64_t offset = -1;       // default: after the previous entry
    int64_t length = -1;       // default: the content's size
};
// Offsets are worked out from the table size, so a single entry starts at 26 + 12 = 38 and the
// next one where its content ends. Magic and version are not checked, which lets tests build wrong
// headers too.
bytes apple_file(uint32_t magic, uint32_t version, const std::vector<apple_entry_spec>& entries) {
    bytes b(26 + 12 * entries.size(), 0);
    put32(b, 0, magic);
    put32(b, 4, version);
    put16(b, 24, static_cast<uint32_t>(entries.size()));
    std::size_t at = b.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const apple_entry_spec& e = entries[i];
        const std::size_t off = e.offset >= 0 ? static_cast<std::size_t>(e.offset) : at;
        put32(b, 26 + 12 * i, e.id);
        put32(b, 26 + 12 * i + 4, static_cast<uint32_t>(off));
        put32(b, 26 + 12 * i + 8, static_cast<uint32_t>(e.length >= 0 ? e.length : e.content.size()));
        // Only content that is really written moves the running position, so an entry with a
        // made-up offset doesn't shift the ones after it.
        if (e.offset < 0) {
            put(b, off, e.content);
            at = off + e.content.size();
        }
    }
    return b;
}

// The source is given the exact size of the bytes, so the parser can tell where the file ends.
// Format 2 is Netatalk, the one whose magic and version are not checked.
apple_fields double_of(const bytes& b, int format, bool folder = false) {
    memory_source src(b.data(), b.size());
    return parse_apple_double(src, format, folder);
}

// The entries are not in order of their numbers, so the parser has to go by id. The table ends at
// 26 + 4 * 12 = 74, and the contents follow at 74, 106, 138 and 154.
TEST(AppleDouble, AllEntries) {
    std::string name(32, '\0');
    // The length byte says 5 although more text follows, so only Hello may come out.
    name[0] = 5;
    std::memcpy(name.data() + 1, "Hello and more", 14);
    std::string dates(16, '\0');
    set_32_be(reinterpret_cast<uint8_t*>(dates.data()), 100);
    set_32_be(reinterpret_cast<uint8_t*>(dates.data()) + 4, 200);
    const bytes b = apple_file(APPLE_DOUBLE_MAGIC, APPLE_VERSION_2,
                               {{3, name}, {9, finder("TEXT", "ttxt", 0x0100)}, {8, dates}, {2, std::string(300, 'R')}});
    const apple_fields f = double_of(b, 3);
    ASSERT_TRUE(f.header_valid);
    EXPECT_EQ(f.version, APPLE_VERSION_2);
    EXPECT_EQ(apple_real_name(f.real_name), "Hello");   // a 32-byte entry led by its length
    EXPECT_TRUE(f.has_finder_info);
    EXPECT_EQ(std::memcmp(f.finder_info, "TEXTttxt", 8), 0);
    EXPECT_TRUE(f.has_created && f.has_modified);
    EXPECT_EQ(f.created, 100u);
    EXPECT_EQ(f.modified, 200u);
    ASSERT_TRUE(f.has_resource);
    EXPECT_EQ(f.resource_length, 300u);
    // The resource fork is last: 454 bytes in all less 300 gives 154.
    EXPECT_EQ(f.resource_offset, b.size() - 300);
    // The folder reader takes only the name and the Finder info.
    const apple_fields d = double_of(b, 3, true);
    EXPECT_TRUE(d.has_finder_info);
    EXPECT_FALSE(d.has_resource);
    EXPECT_FALSE(d.has_created);
}

// The Finder info entry is the same good one in every case, so only magic, version and format
// decide the result.
TEST(AppleDouble, MagicAndVersionChecks) {
    const std::vector<apple_entry_spec> entries = {{9, finder("TEXT", "ttxt", 0)}};
    struct {
        uint32_t magic, version;
        int format;
        bool valid;
    } cases[] = {
        {APPLE_DOUBLE_MAGIC, APPLE_VERSION_1, 3, true},  {APPLE_DOUBLE_MAGIC, APPLE_VERSION_2, 12, true},
        {APPLE_DOUBLE_MAGIC, 0x00030000, 3, false},      {0x12345678, APPLE_VERSION_2, 3, false},
        {0x12345678, APPLE_VERSION_2, 10, false},        {0x12345678, 0x99, 2, true},   // Netatalk: not checked
        {APPLE_SINGLE_MAGIC, APPLE_VERSION_2, 12, false},
    };
    // The AppleSingle magic is refused here although both kinds share one layout; that kind has
    // its own probe.
    for (const auto& c : cases) EXPECT_EQ(double_of(apple_file(c.magic, c.version, entries), c.format).header_valid, c.valid);
}

// Two levels of failure are kept apart. A header or table that doesn't fit makes the whole file
// invalid, while a bad entry leaves the header valid and is reported for that entry alone.
TEST(AppleDouble, BrokenHeaders) {
    // Short header.
    bytes b = apple_file(APPLE_DOUBLE_MAGIC, APPLE_VERSION_2, {});
    // Six bytes short of the 26-byte header.
    b.resize(20);
    EXPECT_FALSE(double_of(b, 3).header_valid);
    // An entry table longer than the file.
    b = apple_file(APPLE_DOUBLE_MAGIC, APPLE_VERSION_2, {{9, finder("TEXT", "ttxt", 0)}});
    // Forty rows would need 26 + 480 = 506 bytes, but the file has only 70.
    put16(b, 24, 40);
    EXPECT_FALSE(double_of(b, 3).header_valid);
    // A negative count: no entries at all.
    put16(b, 24, 0xFFFF);
    apple_fields f = double_of(b, 3);
    EXPECT_TRUE(f.header_valid);
    EXPECT_FALSE(f.has_finder_info);
    // Finder info beyond the end of the file.
    b = apple_file(APPLE_DOUBLE_MAGIC, APPLE_VERSION_2, {{9, "", 100000, 32}});
    f = double_of(b, 3);
    EXPECT_TRUE(f.header_valid);
    EXPECT_TRUE(f.finder_info_failed);
    // A Finder-info entry shorter than 32 bytes: the rest is zero, nothing of
    // the following bytes is taken.
    b = apple_file(APPLE_DOUBLE_MAGIC, APPLE_VERSION_2, {{9, "TEXTttxt"}, {2, std::string(40, 'Z')}});
    f = double_of(b, 3);
    ASSERT_TRUE(f.has_finder_info);
    EXPECT_EQ(std::memcmp(f.finder_info, "TEXTttxt", 8), 0);
    for (int i = 8; i < 32; ++i) EXPECT_EQ(f.finder_info[i], 0) << i;
    // A real name longer than 64 bytes is read in part; a name entry past the
    // end gives no name.
    b = apple_file(APPLE_DOUBLE_MAGIC, APPLE_VERSION_2, {{3, std::string(500, 'n')}});
    f = double_of(b, 3);
    EXPECT_EQ(f.real_name.size(), 64u);
    EXPECT_EQ(apple_real_name(f.real_name), std::string(31, 'n'));
    b = apple_file(APPLE_DOUBLE_MAGIC, APPLE_VERSION_2, {{3, "", 5000, 10}});
    EXPECT_FALSE(double_of(b, 3).has_name);
    // Dates that cannot be read.
    b = apple_file(APPLE_DOUBLE_MAGIC, APPLE_VERSION_2, {{8, "", 7000, 16}});
    EXPECT_TRUE(double_of(b, 3).dates_failed);
}

// The version decides whether dates count from 2000 or 1904, so it matters which one is reported.
// Under format 2 a version 1 header with entry 7 is reported as version 2, while entry 8 leaves it
// at 1.
TEST(AppleDouble, NetatalkVersionOneDates) {
    std::string dates(16, '\0');
    const bytes b = apple_file(0, APPLE_VERSION_1, {{7, dates}});
    EXPECT_EQ(double_of(b, 2).version, APPLE_VERSION_2);   // entry 7 of a Netatalk v1 header
    // The same bytes under another format keep the version that the header states.
    EXPECT_EQ(double_of(b, 3).version, APPLE_VERSION_1);
    const bytes d = apple_file(0, APPLE_VERSION_1, {{8, dates}});
    EXPECT_EQ(double_of(d, 2).version, APPLE_VERSION_1);
}

TEST(AppleRealName, Forms) {
    // The x bytes run on past the stated length, so a wrong length would show in the result.
    std::string pascal(32, 'x');
    pascal[0] = 5;
    EXPECT_EQ(apple_real_name(pascal), "xxxxx");
    // A 32-byte field has room for at most 31 characters after its length byte, so 32 is taken as
    // a space character. The result is still cut to 31: the space and 30 x.
    pascal[0] = 32;   // not a length: the bytes as they are
    EXPECT_EQ(apple_real_name(pascal), std::string(1, ' ') + std::string(30, 'x'));
    // The length 7 keeps the inner zero in the string, and the name ends there.
    EXPECT_EQ(apple_real_name(std::string("abc\0def", 7)), "abc");
    EXPECT_EQ(apple_real_name(""), "");
}

// The probe fills the entry table and the reader then works from it, so the probe has to succeed
// first.
TEST(AppleSingle, ProbeAndRead) {
    const bytes b = apple_file(APPLE_SINGLE_MAGIC, APPLE_VERSION_2,
                               {{1, "DATA!"}, {2, "RSRC"}, {3, "Mac name"}, {9, finder("APPL", "CCCC", 0x2000)}});
    std::vector<apple_entry> table;
    ASSERT_TRUE(probe_apple_single(b.data(), static_cast<long>(b.size()), table));
    ASSERT_EQ(table.size(), 4u);
    memory_source src(b.data(), b.size());
    const apple_fields f = read_apple_single(src, table, APPLE_VERSION_2);
    EXPECT_TRUE(f.has_data);
    // The table ends at 26 + 48 = 74, so the data fork covers 74 to 78 and the resource fork
    // starts at 79.
    EXPECT_EQ(std::string(b.begin() + f.data_offset, b.begin() + f.data_offset + f.data_length), "DATA!");
    EXPECT_EQ(std::string(b.begin() + f.resource_offset, b.begin() + f.resource_offset + f.resource_length), "RSRC");
    EXPECT_EQ(apple_real_name(f.real_name), "Mac name");
    EXPECT_TRUE(f.has_finder_info);
    // Probe failures: too short, wrong magic or version, a table that the
    // bytes read do not hold.
    EXPECT_FALSE(probe_apple_single(b.data(), 25, table));
    // Each break starts again from a copy of the good file, so exactly one field is wrong at a
    // time.
    bytes w = b;
    put32(w, 0, APPLE_DOUBLE_MAGIC);
    EXPECT_FALSE(probe_apple_single(w.data(), static_cast<long>(w.size()), table));
    w = b;
    put32(w, 4, 0x00030000);
    EXPECT_FALSE(probe_apple_single(w.data(), static_cast<long>(w.size()), table));
    w = b;
    // A hundred rows would need 1226 bytes.
    put16(w, 24, 100);
    EXPECT_FALSE(probe_apple_single(w.data(), static_cast<long>(w.size()), table));
    // Header and table alone are enough, 26 + 4 * 12 = 74 bytes, even though no entry content is
    // there. One byte less cuts the last row.
    EXPECT_TRUE(probe_apple_single(b.data(), 26 + 48, table));
    EXPECT_FALSE(probe_apple_single(b.data(), 26 + 47, table));
}

// Builds only the header; the fork lengths are figures and no fork bytes follow. The name has to
// end before the type at 65, which leaves room for 63 characters.
bytes macbinary(const std::string& name, const char* type, const char* creator, uint32_t data, uint32_t rsrc) {
    bytes b(128, 0);
    b[1] = static_cast<uint8_t>(name.size());
    put(b, 2, name);
    put(b, 65, type);
    put(b, 69, creator);
    // The Finder flags are stored in two places, the high byte at 73 and the low byte at 101, and
    // are read back as 0x2104.
    b[73] = 0x21;
    b[101] = 0x04;
    put16(b, 75, 12);
    put16(b, 77, 34);
    put32(b, 83, data);
    put32(b, 87, rsrc);
    put32(b, 91, 3000000000u);
    put32(b, 95, 3100000000u);
    return b;
}

// The full 128 bytes are required.
TEST(MacBinary, ProbeCases) {
    const bytes good = macbinary("Name", "TEXT", "ttxt", 200, 50);
    EXPECT_TRUE(probe_macbinary(good.data(), 128));
    EXPECT_FALSE(probe_macbinary(good.data(), 127));
    struct {
        std::size_t at;
        uint8_t value;
    } breaks[] = {{0, 1}, {74, 1}, {82, 1}, {1, 0}, {1, 64}, {3, 0}, {65, 0}, {72, 0}};
    // Each case spoils one byte of a fresh copy. Bytes 0, 74 and 82 must be zero, the name length
    // must be 1 to 63, and no zero may stand inside the name (byte 3), the type (65) or the
    // creator (72).
    for (const auto& x : breaks) {
        bytes b = good;
        b[x.at] = x.value;
        EXPECT_FALSE(probe_macbinary(b.data(), 128)) << x.at;
    }
}

TEST(MacBinary, Fields) {
    // The header is a temporary that is gone after this statement, so the checks below count on
    // the result holding its own copies.
    const macbinary_info m = parse_macbinary(macbinary("My File", "APPL", "MYAP", 200, 50).data());
    EXPECT_STREQ(m.type, "APPL");
    EXPECT_STREQ(m.creator, "MYAP");
    EXPECT_EQ(m.finder_flags, 0x2104);
    EXPECT_EQ(m.icon_v, 12);
    EXPECT_EQ(m.icon_h, 34);
    EXPECT_EQ(m.name, "My File");
    EXPECT_EQ(m.data_offset, 128u);
    EXPECT_EQ(m.data_length, 200u);
    // Forks start on multiples of 128: the data fork ends at 328, and the next multiple is 384.
    EXPECT_EQ(m.resource_offset, 384u);   // 128 + 200 rounded up to 128
    EXPECT_EQ(m.resource_length, 50u);
    EXPECT_EQ(m.created, 3000000000u);
}

// EtherShare is known by its magic numbers. UShare has none in this fixture and is accepted for a
// full 512-byte header.
TEST(EtherShare, Kinds) {
    bytes b(512, 0);
    put32(b, 0, 0x03681093);
    put16(b, 8, 0x0102);
    put32(b, 24, 777);
    put(b, 32, finder("TEXT", "ESHR", 0));
    // 64 bytes are enough, because the Finder info at 32 is the last part that is read. With 63
    // its end is missing.
    ethershare_info e = parse_ethershare(b.data(), 64);
    EXPECT_EQ(e.kind, ethershare_kind::ethershare);
    EXPECT_EQ(e.created, 777u);
    EXPECT_EQ(std::memcmp(e.finder_info, "TEXTESHR", 8), 0);
    EXPECT_EQ(parse_ethershare(b.data(), 63).kind, ethershare_kind::none);
    bytes u(512, 0);
    // UShare keeps the Finder info at the very start and its dates at 40 and 52.
    put(u, 0, finder("TEXT", "USHR", 0));
    put32(u, 40, 1);
    put32(u, 52, 2);
    e = parse_ethershare(u.data(), 512);
    EXPECT_EQ(e.kind, ethershare_kind::ushare);
    EXPECT_EQ(e.modified, 2u);
    EXPECT_EQ(parse_ethershare(u.data(), 511).kind, ethershare_kind::none);
}

TEST(Sfm, ExactlySixtyBytes) {
    bytes b(60, 0);
    // The signature takes 8 bytes, zeros included, so its length is given. The Finder info follows
    // at 16 and 12 more bytes fill up the 60.
    put(b, 0, std::string("AFP\0\0\0\1\0", 8));
    put(b, 16, finder("TEXT", "SFMx", 0));
    ASSERT_NE(parse_sfm_info(b.data(), 60), nullptr);
    // The result points to the Finder info itself; null means that the bytes are not an SFM
    // header.
    EXPECT_EQ(std::memcmp(parse_sfm_info(b.data(), 60), "TEXTSFMx", 8), 0);
    EXPECT_EQ(parse_sfm_info(b.data(), 59), nullptr);
    // Changes the only byte after the letters AFP that isn't zero, which is enough to make the
    // signature fail.
    b[6] = 2;
    EXPECT_EQ(parse_sfm_info(b.data(), 60), nullptr);
}

// The three marker bytes at 34, 36 and 37 make the header valid.
TEST(Cap, Fields) {
    bytes b(CAP_INFO_SIZE, 0);
    put(b, 0, finder("TEXT", "CAPx", 0x0100));
    b[34] = 0xFF;
    b[36] = 0xDA;
    b[37] = 0x02;
    put(b, 51, "Mac Name");
    // Each date has its own bit here. With both set, the creation date at 287 and the modification
    // date at 291 both count.
    b[285] = 0x03;
    put32(b, 287, 3000000000u);
    put32(b, 291, 3000000100u);
    cap_info c = parse_cap_info(b.data(), 299);
    ASSERT_TRUE(c.valid);
    EXPECT_EQ(c.mac_name, "Mac Name");
    EXPECT_TRUE(c.has_created && c.has_modified);
    EXPECT_EQ(c.modified, 3000000100u);
    // Losing one marker byte is enough to refuse the header, whatever else it holds.
    b[36] = 0;
    EXPECT_FALSE(parse_cap_info(b.data(), 299).valid);
    EXPECT_FALSE(parse_cap_info(b.data(), 0).valid);
}

// A record is 92 bytes: the Mac name with its length byte, Finder info at 32, the space-padded
// short name at 80 and the extension at 88. The Finder info is written after the name, so it
// replaces any part of the name that reaches byte 32.
bytes exchange_record(const std::string& mac, const std::string& short_name, const std::string& ext, const char* type) {
    bytes r(92, ' ');
    std::fill(r.begin(), r.begin() + 80, 0);
    r[0] = static_cast<uint8_t>(mac.size());
    put(r, 1, mac);
    put(r, 32, finder(type, "PCEX", 0));
    put(r, 80, short_name);
    put(r, 88, ext);
    r[91] = 0;
    return r;
}

TEST(Exchange, ClusterSkipping) {
    // Cluster 1024: 11 records (1012 bytes), then 12 bytes skipped.
    bytes file;
    for (int i = 0; i < 11; ++i) {
        const bytes r = exchange_record("Mac " + std::to_string(i), "F" + std::to_string(i), "TXT", "TEXT");
        file.insert(file.end(), r.begin(), r.end());
    }
    file.insert(file.end(), 12, 0xEE);
    // The name has 32 characters but only 31 fit, so the last letter is lost. The extension is
    // blank, so the key is LAST without a dot.
    const bytes last = exchange_record("Long Macintosh name that goes on", "LAST", "   ", "APPL");
    file.insert(file.end(), last.begin(), last.end());
    // A record without a Mac name is not taken, which is why 12 records come back from 13.
    const bytes empty = exchange_record("", "NONE", "TXT", "TEXT");
    file.insert(file.end(), empty.begin(), empty.end());
    memory_source src(file.data(), file.size());
    std::vector<dir_info_record> recs;
    read_exchange_records(src, 1024, recs);
    ASSERT_EQ(recs.size(), 12u);
    EXPECT_EQ(recs[0].key, "F0.TXT");
    EXPECT_STREQ(recs[0].name, "Mac 0");
    EXPECT_EQ(recs[11].key, "LAST");
    EXPECT_EQ(std::string(recs[11].name), std::string("Long Macintosh name that goes o"));
    EXPECT_EQ(std::memcmp(recs[11].finder_info, "APPL", 4), 0);
    // No records without a usable cluster size.
    for (int cluster : {0, -5, 50}) {
        // The list is emptied so that an unchanged one can't pass for a result, and a new source
        // starts at the beginning. A cluster of 50 bytes is too small for even one 92-byte record.
        recs.clear();
        memory_source again(file.data(), file.size());
        read_exchange_records(again, cluster, recs);
        EXPECT_TRUE(recs.empty()) << cluster;
    }
}

// Records are 300 bytes, so the second one has its Finder info at 308 and its name at 554.
TEST(Sgi, Records) {
    bytes file(600, 0);
    put(file, 8, finder("TEXT", "SGIx", 0));
    put(file, 254, "first:name");
    put(file, 308, finder("APPL", "SGIy", 0));
    put(file, 554, "second");
    file.resize(650);   // a partial third record is not taken
    memory_source src(file.data(), file.size());
    std::vector<dir_info_record> recs;
    read_sgi_records(src, recs);
    ASSERT_EQ(recs.size(), 2u);
    // The colon is replaced in the key as well as in the name, so a lookup has to use the
    // converted form.
    EXPECT_STREQ(recs[0].name, "first%name");
    EXPECT_EQ(recs[0].key, "first%name");
    EXPECT_EQ(std::memcmp(recs[1].finder_info, "APPLSGIy", 8), 0);
}

TEST(ForkRange, CutToTheFile) {
    struct {
        uint64_t offset, length, size;
        uint32_t want_offset, want_length;
    } cases[] = {
        {128, 200, 1000, 128, 200}, {128, 5000, 1000, 128, 872}, {2000, 10, 1000, 2000, 0}, {0, 0, 0, 0, 0},
        {0xFFFFFFFFull, 0xFFFFFFFFull, 100, 0xFFFFFFFFu, 0},
    };
    // The offset is kept even when it lies past the end, and the length then becomes 0. A fork at
    // 128 in 1000 bytes can have at most 872. In the last case the sum doesn't fit in 32 bits, yet
    // the length must still come out as 0.
    for (const auto& c : cases) {
        const fork_range r = clamp_fork(c.offset, c.length, c.size);
        EXPECT_EQ(r.offset, c.want_offset);
        EXPECT_EQ(r.length, c.want_length);
    }
}

// The last argument says whether positions and the has-been-inited bit 0x0100 are kept. Without it
// 0x0101 becomes 0x0001 and the icon stays at 0.
TEST(FinderInfo, IconPositionsAndInitedFlag) {
    const std::string f = finder("TEXT", "ttxt", 0x0101, 5, -6);
    hfs_entry_info e;
    apply_file_finder_info(e, reinterpret_cast<const uint8_t*>(f.data()), false);
    EXPECT_EQ(e.finder_flags, 0x0001);
    EXPECT_EQ(e.icon_v, 0);
    apply_file_finder_info(e, reinterpret_cast<const uint8_t*>(f.data()), true);
    EXPECT_EQ(e.finder_flags, 0x0101);
    EXPECT_EQ(e.icon_v, 5);
    EXPECT_EQ(e.icon_h, -6);
    std::string d(32, '\0');
    // In folder Finder info the window rectangle takes the first 8 bytes, the flags are at 8, the
    // view at 14 and the horizontal scroll position at 18.
    set_16_be(reinterpret_cast<uint8_t*>(d.data()), 10);
    set_16_be(reinterpret_cast<uint8_t*>(d.data()) + 6, 400);
    set_16_be(reinterpret_cast<uint8_t*>(d.data()) + 8, 0x0500);
    set_16_be(reinterpret_cast<uint8_t*>(d.data()) + 14, 3);
    set_16_be(reinterpret_cast<uint8_t*>(d.data()) + 18, 9);
    hfs_entry_info folder;
    apply_folder_finder_info(folder, reinterpret_cast<const uint8_t*>(d.data()), true);
    EXPECT_EQ(folder.window_rect[0], 10);
    EXPECT_EQ(folder.window_rect[3], 400);
    EXPECT_EQ(folder.finder_flags, 0x0500);
    EXPECT_EQ(folder.view, 3);
    EXPECT_EQ(folder.scroll_h, 9);
    // A new object is needed here: a view left over from the call above would hide whether this
    // one was left alone.
    hfs_entry_info plain;
    apply_folder_finder_info(plain, reinterpret_cast<const uint8_t*>(d.data()), false);
    EXPECT_EQ(plain.finder_flags, 0x0400);
    EXPECT_EQ(plain.view, 0);
}

}  // namespace
}  // namespace talvane
