// The previous-session reader on small hand-made images: the -C numbers,
// bounds of the sector source, names from Rock Ridge (across continuation
// areas), from translation tables and from ISO identifiers, associated
// files, the old-name check, and the lookup of old entries by name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/run_context.h"
#include "sessions/merge.h"
#include "sessions/old_session.h"
#include "sessions/sessions_state.h"
#include "old_image.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

using namespace talvane::test;
using image_builder = old_image;

// Hands the reader an image held in memory. A test writes its records and descriptor into img
// first; open() or read_root() then puts a sector source over those bytes into the run's sessions
// state, where the reader finds it. The source gets the address and size of the bytes at that
// moment, so the image must have its final size before open().
struct reader_fixture : ::testing::Test {
    test_context ctx;
    image_builder img;
    session_error error;

    // Sets the options of a run that names a previous session. With check_session set, the session
    // is taken to start at sector 0, so no -C numbers are needed.
    void open() {
        ctx.opts.previous_session_given = true;
        ctx.opts.check_session = 1;
        sessions_state& s = ctx.state<sessions_state>();
        s.image = std::make_unique<memory_sector_source>(img.bytes.data(), img.bytes.size());
        s.image_path = "test.iso";
    }

    // find_previous_pvd has to run first: it leaves the root record in the state, from which
    // read_old_directory starts. The checks are EXPECT because gtest's ASSERT macros return
    // without a value, which a function returning one cannot do. The caller frees the entries with
    // free_old_entries.
    old_directory read_root() {
        open();
        EXPECT_EQ(find_previous_pvd(ctx, error), 1) << error.text;
        old_directory dir;
        EXPECT_TRUE(read_old_directory(ctx, ctx.state<sessions_state>().old_root, dir, error)) << error.text;
        return dir;
    }

    // Gives the first entry with exactly this name, or null. A slot can be null, so it is tested
    // before its name is read.
    const file_node* named(const old_directory& dir, const std::string& name) {
        for (const file_node* e : dir.slots)
            if (e && e->name == name) return e;
        return nullptr;
    }
};

TEST(SessionParameters, TwoPlainNumbers) {
    test_context ctx;
    session_error error;
    uint32_t a = 99;
    ctx.opts.session_params_given = true;
    ctx.opts.session_params = "12,3400";
    ASSERT_TRUE(session_start_from_params(ctx, &a, error));
    EXPECT_EQ(a, 12u);
    EXPECT_EQ(ctx.session_first_extent, 3400u);
    EXPECT_EQ(ctx.next_free_sector, 3400u);
    EXPECT_EQ(ctx.write_extent, 3400u);
    // In turn: no second number, a letter for the first, an empty second, an empty first, trailing
    // text, a sign, 2 to the power 31, which is one more than a signed 32-bit number holds, and a
    // number too large even for 32 unsigned bits.
    for (const char* bad : {"12", "x,5", "1,", ",7", "1,2x", "1,-2", "0,2147483648", "0,99999999999"}) {
        ctx.opts.session_params = bad;
        session_error e;
        EXPECT_FALSE(session_start_from_params(ctx, &a, e)) << bad;
        EXPECT_EQ(e.text, "Malformed scribal parameters\n") << bad;
        EXPECT_EQ(e.status, 1);
    }
    // session_params still holds the last malformed text; with the flag off the complaint is about
    // the missing -C and not about its form.
    ctx.opts.session_params_given = false;
    session_error e;
    EXPECT_FALSE(session_start_from_params(ctx, &a, e));
    EXPECT_EQ(e.text, "Special parameters for scribal not specified with -C\n");
    ctx.opts.check_session = 1;
    EXPECT_TRUE(session_start_from_params(ctx, &a, e));
    EXPECT_EQ(ctx.session_first_extent, 0u);
}

TEST(SectorSource, NeverReadsPastTheEnd) {
    // Three whole sectors and part of a fourth. The count is rounded down, so the last 100 bytes
    // belong to no sector that can be read.
    std::vector<uint8_t> bytes(3 * S + 100, 7);
    memory_sector_source src(bytes.data(), bytes.size());
    EXPECT_EQ(src.sector_count(), 3u);
    EXPECT_TRUE(src.holds(2, 1));
    EXPECT_FALSE(src.holds(2, 2));
    EXPECT_FALSE(src.holds(0xffffffffu, 0xffffffffu));
    std::vector<uint8_t> out(2 * S);
    std::string why;
    EXPECT_TRUE(src.read(1, 2, out.data(), why));
    EXPECT_FALSE(src.read(3, 1, out.data(), why));
    EXPECT_NE(why.find("past the end of the image (3 sectors)"), std::string::npos) << why;
}

TEST_F(reader_fixture, RockRidgeNamesFollowContinuationAreas) {
    uint32_t pos = 0;
    // The SP entry in the first record marks the directory as using SUSP: length 7, version 1, the
    // check bytes BE EF and a skip count of 0.
    img.dots(20, pos, 20, {'S', 'P', 7, 1, 0xBE, 0xEF, 0});
    // "long" + "-name": the second part lies in a continuation area.
    img.record(20, pos, "LONG.;1", 30, 5, 0, concat(nm("long"), ce(31, 100, 10)));
    // An NM entry is five bytes of header and the text, here 5 + 5 = 10. That is the length given
    // in the CE entry above, which points to offset 100 of sector 31, so the copy has to land
    // exactly there.
    const std::vector<uint8_t> rest = nm("-name");
    std::memcpy(img.at(31) + 100, rest.data(), rest.size());
    img.record(20, pos, "PLAIN.;1", 30, 5, 0, nm("plain"));
    img.primary(20, S);
    ctx.opts.rock_ridge = 1;   // the new session keeps the old SUSP bytes
    old_directory dir = read_root();
    ASSERT_EQ(dir.slots.size(), 4u);
    EXPECT_EQ(dir.slots[0]->name, ".");
    EXPECT_EQ(dir.slots[1]->name, "..");
    EXPECT_EQ(dir.slots[2]->name, "long-name");
    EXPECT_NE(dir.slots[2]->flags & OLD_RR_NAMED, 0u);
    EXPECT_EQ(dir.slots[3]->name, "plain");
    EXPECT_TRUE(dir.has_rock_ridge);
    // the old record is kept with its extent, size and SUSP bytes
    EXPECT_EQ(dir.slots[2]->start_sector, 30u);
    EXPECT_EQ(dir.slots[2]->flags & KEEP_OLD_EXTENT, KEEP_OLD_EXTENT);
    EXPECT_EQ(dir.slots[2]->device, PREVIOUS_SESSION_DEVICE);
    // the continuation area is brought into the entry's own bytes, after a
    // CE entry whose location the new session's directory writer fills in
    const file_node& e = *dir.slots[2];
    // Four letters in an NM entry make 5 + 4 = 9 bytes. rr_area_length counts what lies in the
    // record itself, 37 bytes; rr_total_length adds the 10 continuation bytes, so the area holds
    // 47.
    EXPECT_EQ(e.rr_area_length, 9u + 28u);   // NM, CE
    ASSERT_EQ(e.rr_total_length, 9u + 28u + 10u);
    ASSERT_EQ(e.rr_area.size(), e.rr_total_length);
    const uint8_t* c = e.rr_area.data() + 9;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c), 2), "CE");
    EXPECT_EQ(c[2], 28u);
    EXPECT_EQ(get_32_both(c + 4), 0u);    // the block and offset: made by layout
    // In a CE entry the block is at byte 4, the offset at 12 and the length at 20, each stored as
    // eight bytes in both byte orders.
    EXPECT_EQ(get_32_both(c + 20), 10u);
    EXPECT_EQ(std::vector<uint8_t>(c + 28, c + 38), rest);
    free_old_entries(ctx, dir);
}

TEST_F(reader_fixture, MultiExtentRecordsBecomeOneEntry) {
    uint32_t pos = 0;
    img.dots(20, pos, 20);
    // 0x80 is the multi-extent flag of ISO 9660: another record of the same file follows, and the
    // last one has it clear. The extents are 31, 30 and 32, so the chain must follow the records
    // and not the sector numbers.
    img.record(20, pos, "BIG.;1", 31, 2048, 0x80);
    img.record(20, pos, "BIG.;1", 30, 2048, 0x80);
    img.record(20, pos, "BIG.;1", 32, 100, 0);
    img.record(20, pos, "PLAIN.;1", 33, 5, 0);
    img.primary(20, S);
    old_directory dir = read_root();
    ASSERT_EQ(dir.slots.size(), 4u);
    const file_node* big = named(dir, "BIG.");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->start_sector, 31u);
    // The first entry carries the size of the whole file, 4196 bytes, not just that of its own
    // extent.
    EXPECT_EQ(big->real_size, 2048u + 2048u + 100u);
    ASSERT_NE(big->next_extent(), nullptr);
    EXPECT_EQ(big->next_extent()->start_sector, 30u);
    ASSERT_NE(big->next_extent()->next_extent(), nullptr);
    EXPECT_EQ(big->next_extent()->next_extent()->start_sector, 32u);
    EXPECT_EQ(big->next_extent()->next_extent()->next_extent(), nullptr);
    EXPECT_EQ(named(dir, "PLAIN.")->next_extent(), nullptr);
    EXPECT_EQ(dir.iso_named.size(), dir.slots.size());
    free_old_entries(ctx, dir);
}

TEST_F(reader_fixture, MultiExtentFlagWithoutFurtherExtentIsDamage) {
    uint32_t pos = 0;
    img.dots(20, pos, 20);
    img.record(20, pos, "BIG.;1", 31, 2048, 0x80);
    // A record with another identifier cannot continue BIG, so the file lacks its last part and
    // the read of the whole directory fails.
    img.record(20, pos, "OTHER.;1", 30, 2048, 0);
    img.primary(20, S);
    open();
    ASSERT_EQ(find_previous_pvd(ctx, error), 1) << error.text;
    old_directory dir;
    EXPECT_FALSE(read_old_directory(ctx, ctx.state<sessions_state>().old_root, dir, error));
    EXPECT_EQ(error.status, 10);
    EXPECT_NE(error.text.find("('BIG.;1') has the multi-extent flag but is followed by no further extent"),
              std::string::npos)
        << error.text;
    free_old_entries(ctx, dir);
}

TEST_F(reader_fixture, TranslationTableNamesAndLines) {
    // A table line is a type letter, a space, the ISO identifier padded with blanks, a tab, the
    // host name and, for a link or device, another tab with the target or the numbers. The 200
    // blanks show that the padding may have any width. NOTHERE has no record, and its line is
    // passed over.
    const std::string table = "F A.TXT;1" + std::string(200, ' ') + "\talpha.txt\n" +
                              "L LINK.;1 \tlink\t../target\n"
                              "B DEV.;1 \tdev\t8 1\n"
                              "F EMPTY.;1 \t\n"
                              "F NOTHERE.;1 \tghost\n";
    std::memcpy(img.at(25), table.data(), table.size());
    uint32_t pos = 0;
    img.dots(20, pos, 20);
    img.record(20, pos, "A.TXT;1", 30, 1, 0);
    img.record(20, pos, "DEV.;1", 0, 0, 0);
    img.record(20, pos, "EMPTY.;1", 0, 0, 0);
    img.record(20, pos, "LINK.;1", 0, 0, 0);
    img.record(20, pos, "TRANS.TBL;1", 25, static_cast<uint32_t>(table.size()), 0);
    img.primary(20, S);
    testing::internal::CaptureStderr();
    old_directory dir = read_root();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("Neither Rock Ridge"), std::string::npos) << err;
    ASSERT_NE(named(dir, "alpha.txt"), nullptr);
    // The stored line drops the ISO identifier and its padding; the letter, a tab and the rest
    // remain.
    EXPECT_EQ(named(dir, "alpha.txt")->table_line(), "F\talpha.txt\n");
    // the host name ends at the tab before a link target or device numbers
    ASSERT_NE(named(dir, "link"), nullptr);
    EXPECT_EQ(named(dir, "link")->table_line(), "L\tlink\t../target\n");
    ASSERT_NE(named(dir, "dev"), nullptr);
    EXPECT_EQ(named(dir, "dev")->table_line(), "B\tdev\t8 1\n");
    // nothing after the tab: no line, and the name stays the identifier's
    ASSERT_NE(named(dir, "EMPTY."), nullptr);
    EXPECT_FALSE(named(dir, "EMPTY.")->has_table_line());
    ASSERT_NE(named(dir, "TRANS.TBL"), nullptr);
    EXPECT_EQ(dir.table_extent, 25u);
    free_old_entries(ctx, dir);
}

TEST_F(reader_fixture, IsoIdentifiersAloneWarnOnceAndAreFoundByThemselves) {
    uint32_t pos = 0;
    img.dots(20, pos, 20);
    img.record(20, pos, "README.TXT;1", 30, 5, 0);
    img.record(20, pos, "DOCS", 21, S, ISO_FLAG_DIRECTORY);
    // DOCS has sector 21 to itself, so the write position starts again at 0; its ".." leads back
    // to the root in sector 20.
    pos = 0;
    img.dots(21, pos, 20);
    img.primary(20, S);
    // The capture spans both reads, and the comparison below is with the whole text, so a second
    // warning for docs would make it fail.
    testing::internal::CaptureStderr();
    old_directory dir = read_root();
    old_directory docs;
    ASSERT_TRUE(read_old_directory(ctx, *dir.slots[3], docs, error)) << error.text;
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string warning =
        "Warning: Neither Rock Ridge (-R) nor TRANS.TBL (-T) \nname translations were found on previous session.\n"
        "ISO-9660 file names have been used instead.\n";
    EXPECT_EQ(err, warning);
    EXPECT_EQ(dir.slots[2]->name, "README.TXT");
    // a host name is not the entry's name; it is its identifier up to case
    EXPECT_EQ(find_old_entry(dir, "readme.txt"), -1);
    // With the third argument set, the identifier may match in another case, so the host name
    // finds slot 2.
    EXPECT_EQ(find_old_entry(dir, "readme.txt", true), 2);
    EXPECT_EQ(find_old_entry(dir, "DOCS"), 3);
    release_old_slot(dir, 3);
    EXPECT_EQ(find_old_entry(dir, "DOCS"), -1);
    free_old_entries(ctx, docs);
    free_old_entries(ctx, dir);
}

TEST_F(reader_fixture, AssociatedFilesJoinTheirFile) {
    uint32_t pos = 0;
    img.dots(20, pos, 20);
    // The associated file's record comes first and the file with the same identifier next. The
    // link is set in that later entry, slot 3, and points back to slot 2.
    img.record(20, pos, "ICON.;1", 30, 1, ISO_FLAG_ASSOCIATED);
    img.record(20, pos, "ICON.;1", 31, 1, 0);
    img.record(20, pos, "OTHER.;1", 32, 1, 0);
    img.primary(20, S);
    testing::internal::CaptureStderr();
    old_directory dir = read_root();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dir.slots[3]->resource_fork_entry(), dir.slots[2]);
    EXPECT_EQ(dir.slots[4]->resource_fork_entry(), nullptr);
    EXPECT_TRUE(dir.slots[2]->flags & HIDE_JOLIET);
    // Reading changes no setting: forks of a previous session were provided
    // for when the settings were derived.
    EXPECT_FALSE(ctx.opts.apple_processing);
    EXPECT_EQ(ctx.opts.apple, 0);
    free_old_entries(ctx, dir);
}

TEST_F(reader_fixture, CheckOldNamesRenamesOnlyWhatBreaksTheRules) {
    uint32_t pos = 0;
    img.dots(20, pos, 20);
    // Lower case breaks the rules for ISO names. A version of 2 does not, so GOOD.TXT;2 is neither
    // renamed nor reported.
    img.record(20, pos, "lower.txt;1", 30, 1, 0);
    img.record(20, pos, "GOOD.TXT;2", 31, 1, 0);
    img.primary(20, S);
    ctx.opts.check_oldnames = 1;
    testing::internal::CaptureStderr();
    old_directory dir = read_root();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Old session has illegal name 'lower.txt;1' length 11\n"), std::string::npos) << err;
    EXPECT_NE(err.find("New session will use    name 'LOWER.TXT;1'\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("GOOD"), std::string::npos) << err;
    EXPECT_STREQ(reinterpret_cast<const char*>(dir.slots[2]->isorec.name.data()), "LOWER.TXT;1");
    EXPECT_STREQ(reinterpret_cast<const char*>(dir.slots[3]->isorec.name.data()), "GOOD.TXT;2");
    EXPECT_EQ(dir.slots[2]->name, "lower.txt");
    free_old_entries(ctx, dir);
}

TEST_F(reader_fixture, RecordsEndAtAZeroLengthAndGoOnInTheNextSector) {
    uint32_t pos = 0;
    img.dots(20, pos, 20);
    img.record(20, pos, "A.;1", 30, 1, 0);
    // ISO 9660 records do not cross sectors. The zero length byte after A.;1 sends the reader on
    // to the next sector, and it looks there only because the root's size below is two sectors.
    pos = S;
    img.record(20, pos, "B.;1", 31, 1, 0);
    img.primary(20, 2 * S);
    testing::internal::CaptureStderr();
    old_directory dir = read_root();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(dir.slots.size(), 4u);
    EXPECT_EQ(dir.slots[3]->name, "B.");
    free_old_entries(ctx, dir);
}

TEST_F(reader_fixture, LongIdentifiersAreCutTo207) {
    uint32_t pos = 0;
    img.dots(20, pos, 20);
    // An identifier of 210 characters still fits in a record, whose length is a single byte: 33 +
    // 210 + 1 = 244.
    img.record(20, pos, std::string(210, 'X'), 30, 1, 0);
    img.primary(20, S);
    ctx.opts.iso_level = 4;
    ctx.opts.iso_name_limit = 207;
    testing::internal::CaptureStderr();
    old_directory dir = read_root();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dir.slots[2]->isorec.name_len[0], 207);
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(dir.slots[2]->isorec.name.data())), 207u);
    free_old_entries(ctx, dir);
}

TEST_F(reader_fixture, PrimaryDescriptorSearchStopsAfterOneHundredSectors) {
    img.bytes.resize(250 * S);
    uint32_t pos = 0;
    img.dots(20, pos, 20);
    img.primary(20, S);
    // the descriptor moved to sector 16 + 100 = 116: out of reach from 0
    std::memcpy(img.at(116), img.at(16), S);
    std::memset(img.at(16), 0, S);
    open();
    // The result 0 says that no descriptor was found in sectors 16 to 115; it is not reported as
    // an error.
    EXPECT_EQ(find_previous_pvd(ctx, error), 0);
    // The start now comes from the -C numbers. 17 moves the window of one hundred sectors to 33 up
    // to 132, which takes in 116.
    ctx.opts.check_session = 0;
    ctx.opts.session_params_given = true;
    ctx.opts.session_params = "17,300";
    EXPECT_EQ(find_previous_pvd(ctx, error), 1) << error.text;
    EXPECT_EQ(ctx.state<sessions_state>().old_pvd_sector, 116u);
}

}  // namespace
}  // namespace talvane
