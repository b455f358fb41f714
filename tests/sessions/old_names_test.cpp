// Which old entry a new name stands for: an old entry known only by its ISO
// identifier is found only by that identifier itself (up to letter case),
// never by a shortened or translated name that happens to give it; names
// of a previous session without Rock Ridge come from its Joliet tree
// (files by their extents, directories by the files inside them or by
// elimination), and a damaged Joliet tree is read past.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/run_context.h"
#include "sessions/old_joliet.h"
#include "sessions/old_session.h"
#include "sessions/sessions_state.h"
#include "old_image.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

using namespace talvane::test;
using image = old_image;

// A name in UCS-2, big-endian (ASCII and Latin-1 only).
std::string ucs2(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        out += '\0';
        out += static_cast<char>(c);
    }
    return out;
}

struct reader {
    test_context ctx;
    image img;
    session_error error;

    old_directory read_root() {
        ctx.opts.previous_session_given = true;
        ctx.opts.check_session = 1;
        sessions_state& s = ctx.state<sessions_state>();
        s.image = std::make_unique<memory_sector_source>(img.bytes.data(), img.bytes.size());
        s.image_path = "test.iso";
        EXPECT_EQ(find_previous_pvd(ctx, error), 1) << error.text;
        old_directory dir;
        EXPECT_TRUE(read_old_directory(ctx, s.old_root, dir, error)) << error.text;
        return dir;
    }

    static std::string name_at(const old_directory& dir, long slot) {
        return slot < 0 ? "(none)" : dir.slots[static_cast<std::size_t>(slot)]->name;
    }
};

struct names_fixture : ::testing::Test, reader {};

TEST_F(names_fixture, AnIdentifierIsFoundOnlyByItself) {
    uint32_t pos = 0;
    img.dots(20, pos, 20, {'S', 'P', 7, 1, 0xBE, 0xEF, 0});
    img.record(20, pos, "LONGFILE.TXT;1", 30, 5, 0);
    img.record(20, pos, "PHOTOS_2", 21, S, ISO_FLAG_DIRECTORY);
    img.record(20, pos, "KEEP.BIN;1", 31, 5, 0);
    img.record(20, pos, "README.;1", 32, 5, 0);
    img.record(20, pos, "RRNAMED.TXT;1", 33, 5, 0, nm("Rrnamed.txt"));
    pos = 0;
    img.dots(21, pos, 20);
    img.descriptors(20);
    ctx.opts.rock_ridge = 1;
    testing::internal::CaptureStderr();
    old_directory dir = read_root();
    testing::internal::GetCapturedStderr();
    const struct {
        const char* host;
        const char* found;
    } cases[] = {
        // another long name with the same 8.3 form is another entry
        {"longfilename2.txt", "(none)"},
        {"photos_2019_winter", "(none)"},
        {"LONGFILE.TXT.bak", "(none)"},
        // the identifier itself, in any case
        {"LONGFILE.TXT", "LONGFILE.TXT"},
        {"longfile.txt", "LONGFILE.TXT"},
        {"photos_2", "PHOTOS_2"},
        {"keep.bin", "KEEP.BIN"},
        {"Keep.Bin", "KEEP.BIN"},
        // a file without extension: its identifier's period is no part of the name
        {"readme", "README."},
        {"README.", "README."},
        {"readme.", "README."},
        // a Rock Ridge name is the name: its identifier finds nothing
        {"Rrnamed.txt", "Rrnamed.txt"},
        {"rrnamed.txt", "(none)"},
        {"RRNAMED.TXT", "(none)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(name_at(dir, find_old_entry(dir, c.host, true)), c.found) << c.host;
    // without the identifier look-up, only names themselves count
    EXPECT_EQ(find_old_entry(dir, "keep.bin"), -1);
    free_old_entries(ctx, dir);
}

TEST_F(names_fixture, IdentifiersThatKeepLowerCaseAreFoundOnlyInTheirCase) {
    uint32_t pos = 0;
    img.dots(20, pos, 20);
    img.record(20, pos, "notes.txt;1", 30, 5, 0);
    img.record(20, pos, "README.TXT;1", 31, 5, 0);
    img.descriptors(20);
    testing::internal::CaptureStderr();
    old_directory dir = read_root();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(name_at(dir, find_old_entry(dir, "notes.txt", true)), "notes.txt");
    EXPECT_EQ(find_old_entry(dir, "NOTES.TXT", true), -1);
    EXPECT_EQ(find_old_entry(dir, "readme.txt", true), -1);
    EXPECT_EQ(name_at(dir, find_old_entry(dir, "README.TXT", true)), "README.TXT");
    free_old_entries(ctx, dir);
}

// The old session of a tree with long names, written with Joliet but
// without Rock Ridge: ISO root at 20, Joliet root at 23.
void build_joliet_session(image& img) {
    {
        uint32_t pos = 0;
        img.dots(20, pos, 20);
        img.record(20, pos, "A_LONG_F.TXT;1", 30, 5, 0);
        img.record(20, pos, "EMPTY", 22, S, ISO_FLAG_DIRECTORY);
        img.record(20, pos, "KEEP.BIN;1", 31, 5, 0);
        img.record(20, pos, "PHOTOS_2", 21, S, ISO_FLAG_DIRECTORY);
        pos = 0;
        img.dots(21, pos, 20);
        img.record(21, pos, "S.TXT;1", 32, 5, 0);
        pos = 0;
        img.dots(22, pos, 20);

        pos = 0;
        img.dots(23, pos, 23);
        img.record(23, pos, ucs2("A long file name.txt"), 30, 5, 0);
        img.record(23, pos, ucs2("empty dir"), 25, S, ISO_FLAG_DIRECTORY);
        img.record(23, pos, ucs2("keep.bin"), 31, 5, 0);
        img.record(23, pos, ucs2("photos_2019_summer"), 24, S, ISO_FLAG_DIRECTORY);
        pos = 0;
        img.dots(24, pos, 23);
        img.record(24, pos, ucs2("s.txt"), 32, 5, 0);
        pos = 0;
        img.dots(25, pos, 23);
        img.descriptors(20, 23);
    }
}

struct joliet_session : names_fixture {
    void build() { build_joliet_session(img); }
};

TEST_F(joliet_session, OldEntriesTakeTheirJolietNames) {
    build();
    testing::internal::CaptureStderr();
    old_directory dir = read_root();
    old_directory photos;
    ASSERT_TRUE(read_old_directory(ctx, *dir.slots[5], photos, error)) << error.text;
    const std::string err = testing::internal::GetCapturedStderr();
    // the names are known: no warning about ISO 9660 names
    EXPECT_EQ(err, "");
    ASSERT_EQ(dir.slots.size(), 6u);
    EXPECT_EQ(dir.slots[2]->name, "A long file name.txt");
    EXPECT_EQ(dir.slots[3]->name, "empty dir");   // the one directory left on each side
    EXPECT_EQ(dir.slots[4]->name, "keep.bin");
    EXPECT_EQ(dir.slots[5]->name, "photos_2019_summer");
    EXPECT_EQ(photos.slots[2]->name, "s.txt");
    // the old ISO names stay in the records
    EXPECT_STREQ(reinterpret_cast<const char*>(dir.slots[2]->isorec.name.data()), "A_LONG_F.TXT;1");
    // found by their names, not by their identifiers
    EXPECT_EQ(name_at(dir, find_old_entry(dir, "photos_2019_summer", true)), "photos_2019_summer");
    EXPECT_EQ(find_old_entry(dir, "photos_2019_winter", true), -1);
    EXPECT_EQ(find_old_entry(dir, "a_long_f.txt", true), -1);
    EXPECT_EQ(find_old_entry(dir, "KEEP.BIN", true), -1);
    free_old_entries(ctx, photos);
    free_old_entries(ctx, dir);
}

TEST_F(joliet_session, SharedExtentsAndFilelessDirectoriesGoByTheirIdentifiers) {
    // Two empty files at one extent, two directories without files, and a
    // Joliet name whose ISO form two identifiers could have (mangled):
    // only what tells them apart names them.
    uint32_t pos = 0;
    img.dots(20, pos, 20);
    img.record(20, pos, "ALPHA.TXT;1", 30, 0, 0);
    img.record(20, pos, "BETA.TXT;1", 30, 0, 0);
    img.record(20, pos, "FIRST", 21, S, ISO_FLAG_DIRECTORY);
    img.record(20, pos, "SECOND", 22, S, ISO_FLAG_DIRECTORY);
    pos = 0;
    img.dots(21, pos, 20);
    pos = 0;
    img.dots(22, pos, 20);
    pos = 0;
    img.dots(23, pos, 23);
    img.record(23, pos, ucs2("Beta.txt"), 30, 0, 0);
    img.record(23, pos, ucs2("alpha.txt"), 30, 0, 0);
    img.record(23, pos, ucs2("second"), 25, S, ISO_FLAG_DIRECTORY);
    img.record(23, pos, ucs2("first"), 24, S, ISO_FLAG_DIRECTORY);
    pos = 0;
    img.dots(24, pos, 23);
    pos = 0;
    img.dots(25, pos, 23);
    img.descriptors(20, 23);
    testing::internal::CaptureStderr();
    old_directory dir = read_root();
    old_directory first;
    ASSERT_TRUE(read_old_directory(ctx, *dir.slots[4], first, error)) << error.text;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dir.slots[2]->name, "alpha.txt");
    EXPECT_EQ(dir.slots[3]->name, "Beta.txt");
    EXPECT_EQ(dir.slots[4]->name, "first");
    EXPECT_EQ(dir.slots[5]->name, "second");
    free_old_entries(ctx, first);
    free_old_entries(ctx, dir);
}

TEST_F(joliet_session, AmbiguousIdentifiersKeepTheIsoNames) {
    uint32_t pos = 0;
    img.dots(20, pos, 20);
    img.record(20, pos, "LONGNAME.TXT;1", 30, 0, 0);
    img.record(20, pos, "LONGN000.TXT;1", 30, 0, 0);
    pos = 0;
    img.dots(23, pos, 23);
    img.record(23, pos, ucs2("longname one.txt"), 30, 0, 0);
    img.record(23, pos, ucs2("longname two.txt"), 30, 0, 0);
    img.descriptors(20, 23);
    testing::internal::CaptureStderr();
    old_directory dir = read_root();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(dir.slots[2]->name, "LONGNAME.TXT");
    EXPECT_EQ(dir.slots[3]->name, "LONGN000.TXT");
    free_old_entries(ctx, dir);
}

TEST_F(joliet_session, JolietFormsFindReplacedAndCutNames) {
    uint32_t pos = 0;
    const std::string x64(64, 'x');
    img.dots(20, pos, 20);
    img.record(20, pos, "A_B.TXT;1", 30, 5, 0);
    img.record(20, pos, "PLAIN.;1", 31, 5, 0);
    img.record(20, pos, "XXXXXXXX.;1", 32, 5, 0);
    pos = 0;
    img.dots(23, pos, 23);
    img.record(23, pos, ucs2("a_b.txt"), 30, 5, 0);
    img.record(23, pos, ucs2("plain"), 31, 5, 0);
    img.record(23, pos, ucs2(x64), 32, 5, 0);
    img.descriptors(20, 23);
    testing::internal::CaptureStderr();
    old_directory dir = read_root();
    testing::internal::GetCapturedStderr();
    const struct {
        std::string host;
        const char* found;
    } cases[] = {
        {"a:b.txt", "a_b.txt"},       // the characters Joliet cannot hold
        {"a?b.txt", "a_b.txt"},
        {"a_c.txt", "(none)"},
        {"plain", "plain"},
        {"plain2", "(none)"},
        {std::string(70, 'x'), x64.c_str()},   // a name cut at 64 characters
        {x64, x64.c_str()},
        {std::string(63, 'x'), "(none)"},
        {std::string(64, 'x') + "y", x64.c_str()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(name_at(dir, find_old_entry_by_joliet_form(ctx, dir, c.host)), c.found) << c.host;
    free_old_entries(ctx, dir);
}

TEST_F(joliet_session, DamagedJolietTreesAreReadPast) {
    const struct {
        const char* what;
        void (*damage)(image&);
        bool warned;
        const char* long_name;   // the name slot 2 ends with
    } cases[] = {
        {"root past the end", [](image& i) { image::root_record(i.at(17) + 156, 4000, S); }, true, "A_LONG_F.TXT"},
        {"root longer than the image", [](image& i) { image::root_record(i.at(17) + 156, 23, 400 * S); }, true,
         "A_LONG_F.TXT"},
        {"short record", [](image& i) { i.at(23)[68] = 20; }, true, "A_LONG_F.TXT"},
        {"a record past the directory's length", [](image& i) { set_32_both(i.at(17) + 156 + 10, 100); }, true,
         "A_LONG_F.TXT"},
        {"no identifier", [](image& i) { i.at(23)[68 + 32] = 0; }, true, "A_LONG_F.TXT"},
        {"odd identifier length", [](image& i) { i.at(23)[68 + 32] = 39; }, false, "A long file name.tx"},
        {"lone surrogate",
         [](image& i) {
             i.at(23)[68 + 33] = 0xD8;
             i.at(23)[68 + 34] = 0x00;
         },
         false, "A_LONG_F.TXT"},
        // "empty dir" (at 68 + 74) leads back to the root: not walked again,
        // and its ISO directory finds no Joliet one
        {"a subdirectory that is the root again", [](image& i) { set_32_both(i.at(23) + 142 + 2, 23); }, false,
         "A long file name.txt"},
        {"no Joliet descriptor", [](image& i) { i.at(17)[0] = 3; }, false, "A_LONG_F.TXT"},
    };
    for (const auto& c : cases) {
        reader r;
        build_joliet_session(r.img);
        c.damage(r.img);
        testing::internal::CaptureStderr();
        old_directory dir = r.read_root();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_EQ(dir.slots.size(), 6u) << c.what;
        EXPECT_EQ(dir.slots[2]->name, c.long_name) << c.what;
        EXPECT_EQ(err.find("Joliet tree of the previous session is damaged") != std::string::npos, c.warned)
            << c.what << ": " << err;
        // without usable Joliet names the ISO names are announced
        EXPECT_EQ(err.find("ISO-9660 file names have been used instead.") != std::string::npos,
                  c.warned || std::string(c.what) == "no Joliet descriptor")
            << c.what << ": " << err;
        free_old_entries(r.ctx, dir);
    }
}

}  // namespace
}  // namespace talvane
