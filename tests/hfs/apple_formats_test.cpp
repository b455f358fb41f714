// The Apple conventions on host fixtures, through the scanner: companion
// names, the order in which formats are tried, folder information (which
// -apple images do not show), -root-info, and what an HFS volume build will
// need from scanning (HFS hiding, uncached inodes).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../tree/scan_fixture.h"
#include "charset/charset.h"
#include "core/encoding.h"
#include "hfs/apple_formats.h"
#include "hfs/apple_scan.h"
#include "hfs/hfs_entry.h"
#include "tree/caches.h"
#include "tree/rules.h"
#include "tree/scan.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

using namespace testing_support;

// The Finder info block of 32 bytes: a at 0, b at 4, flags at 8 with the high byte first, zeros
// after. Both texts are copied by memcpy, so they need at least four bytes and may hold NULs,
// which lets folder tests pass window coordinates instead of a type and creator.
std::string finder_info(const char* a, const char* b, uint16_t flags) {
    std::string f(32, '\0');
    std::memcpy(f.data(), a, 4);
    std::memcpy(f.data() + 4, b, 4);
    f[8] = static_cast<char>(flags >> 8);
    f[9] = static_cast<char>(flags);
    return f;
}

// A CAP info file; for a folder the Finder info holds the window rectangle.
std::string cap_info(const std::string& fi, const std::string& name) {
    std::string b(299, '\0');
    // Replacing 32 bytes keeps the later offsets in place only while fi is itself 32 bytes long,
    // as finder_info() makes it.
    b.replace(0, 32, fi);
    b[34] = static_cast<char>(0xFF);
    b[36] = static_cast<char>(0xDA);
    b[37] = 0x02;
    b.replace(51, name.size(), name);
    return b;
}

// An AppleDouble file: 26 bytes of header, a table of 12-byte descriptors (id, offset, length),
// then the contents. Name and fork are left out when empty. With Finder info alone the table is at
// 26 and the content at 38, 70 bytes in all; the dates test cuts the result at these places.
std::string apple_double(const std::string& fi, const std::string& name = "", const std::string& fork = "") {
    std::string b(26, '\0');
    const bool named = !name.empty();
    // Must agree with the entry() calls below, since the place of the first content follows from
    // it: two entries give 26 + 24 = 50.
    const int count = 1 + (named ? 1 : 0) + (fork.empty() ? 0 : 1);
    b[0] = 0x00, b[1] = 0x05, b[2] = 0x16, b[3] = 0x07;
    b[5] = 0x02;
    b[25] = static_cast<char>(count);
    std::size_t at = 26 + 12 * count;
    std::string table, body;
    // The offset is taken before content joins body, so it is where this content starts, counted
    // from the start of the file. With Finder info and a name, the name lies at 50 + 32 = 82.
    auto entry = [&](int id, const std::string& content) {
        std::string t(12, '\0');
        set_32_be(reinterpret_cast<uint8_t*>(t.data()), static_cast<uint32_t>(id));
        set_32_be(reinterpret_cast<uint8_t*>(t.data()) + 4, static_cast<uint32_t>(at + body.size()));
        set_32_be(reinterpret_cast<uint8_t*>(t.data()) + 8, static_cast<uint32_t>(content.size()));
        table += t;
        body += content;
    };
    entry(9, fi);
    if (named) entry(3, name);
    if (!fork.empty()) entry(2, fork);
    return b + table + body;
}

// Fixture for scans of a scratch directory. A test calls start() first, then adjusts options and
// writes its files below src, and calls scan() last; entry() and info() then look into the
// resulting tree.
class AppleScan : public testing::Test {
protected:
    // Makes a new context each time, so options, patterns or a tree set up before the call are
    // lost. The formats are a bit mask, and 0 selects none.
    void start(uint32_t formats) {
        ctx = make_context();
        ctx->opts.apple = 1;
        ctx->opts.rock_ridge = 1;
        ctx->opts.apple_formats = formats;
        ctx->opts.apple_processing = true;
        ctx->opts.cluster_size = 512;
        ASSERT_TRUE(select_charsets(*ctx).ok());
    }
    // Runs Apple start-up, makes the root and scans src, in that order. The checks are EXPECT ones
    // because ASSERT cannot be used in a function that returns a value.
    dir_node* scan() {
        EXPECT_TRUE(start_apple_processing(*ctx).ok());
        dir_node* root = make_root(*ctx);
        EXPECT_EQ(expect_ok(scan_directory(*ctx, root, tmp.at("src"), ctx->tree.root_entry)), 1);
        return root;
    }
    // The path is relative to the image root; null means no such entry, which tests use to show
    // that companions stay out of the tree.
    file_node* entry(const std::string& path) { return search_tree_file(*ctx, ctx->tree.image_root, path); }
    // For paths that must have HFS information: the checks do not stop the test before the
    // dereference. Where it may be missing, use entry() and test hfs_entry().
    const hfs_entry_info& info(const std::string& path) {
        file_node* e = entry(path);
        EXPECT_NE(e, nullptr) << path;
        EXPECT_NE(e->hfs_entry(), nullptr) << path;
        return *e->hfs_entry();
    }

    scratch_dir tmp;
    // Null until start() is called.
    std::unique_ptr<test_context> ctx;
};

// Only the name rules are tested, so no file is written. The kept names are near misses: another
// letter case, a marker not at its expected place, or, for "%41bc", a percent sign followed by two
// hex digits.
TEST_F(AppleScan, CompanionNamesPerFormat) {
    start(0);
    struct {
        uint32_t bit;
        std::vector<const char*> skipped;
        std::vector<const char*> kept;
    } cases[] = {
        {0x2, {".finderinfo", ".resource", ".ADeskTop", ".IDeskTop", "Network Trash Folder", ".rootinfo"}, {".Finderinfo"}},
        {0x4, {".AppleDouble", ".AppleDesktop"}, {".appledouble"}},
        {0x8, {"%RootInfo", "%zz", "%", "%4"}, {"%41bc", "a%zz"}},
        {0x10, {".rsrc", ".Desktop", ".DeskServer", ".Label"}, {".label"}},
        {0x20, {"RESOURCE.FRK", "FINDER.DAT", "DESKTOP", "FILEID.DAT", "finder.dat"}, {"Finder.dat"}},
        {0x80, {".HSResource", ".HSancillary"}, {".hsresource"}},
        {0x400, {"resource.frk", "DesktopFolderDB"}, {"RESOURCE.frk"}},
        {0x800, {"a:Afp_Resource", "b:Comments", "x:y:Afp_AfpInfo"}, {"a:Afp_Resource:x", "Afp_AfpInfo"}},
        {0x1000, {"._x", "._"}, {"_x", ".x"}},
    };
    for (const auto& c : cases) {
        // Changing the option is enough here: the names are judged by the current mask, with no
        // new start between cases.
        ctx->opts.apple_formats = c.bit;
        for (const char* n : c.skipped) EXPECT_TRUE(apple_exclude(*ctx, n)) << c.bit << " " << n;
        for (const char* n : c.kept) EXPECT_FALSE(apple_exclude(*ctx, n)) << c.bit << " " << n;
        EXPECT_FALSE(apple_exclude(*ctx, "."));
        EXPECT_FALSE(apple_exclude(*ctx, ".."));
    }
    // A name skipped under 0x2 is kept once no format is selected.
    ctx->opts.apple_formats = 0;
    EXPECT_FALSE(apple_exclude(*ctx, ".finderinfo"));
}

// The file "both" has a CAP and an AppleDouble companion with different types, so the type found
// tells which format was tried first.
TEST_F(AppleScan, ProbeTriesFormatsInNumberOrder) {
    start(APPLE_SELECT_ALL);
    tmp.file("src/both", "data");
    tmp.file("src/.finderinfo/both", cap_info(finder_info("CAPt", "CAPc", 0), ""));
    tmp.file("src/.resource/both", "cap fork");
    tmp.file("src/%both", apple_double(finder_info("DBLt", "DBLc", 0)));
    tmp.file("src/onlydouble", "data");
    tmp.file("src/%onlydouble", apple_double(finder_info("DBLt", "DBLc", 0)));
    tmp.file("src/sfm", "data");
    // The explicit length 8 keeps the NULs inside the literal. The Finder info then starts at 8 +
    // 8 = 16, and the whole is 60 bytes.
    tmp.file("src/sfm:Afp_AfpInfo", std::string("AFP\0\0\0\1\0", 8) + std::string(8, '\0') +
                                         finder_info("SFMt", "SFMc", 0) + std::string(12, '\0'));
    // The direct probes below come before scan() and its start-up, so the formats are initialised
    // here.
    EXPECT_TRUE(apple_init(*ctx).ok());
    std::string fork;
    EXPECT_EQ(apple_find_resource(*ctx, tmp.at("src/both"), "both", fork), TYPE_CAP);
    EXPECT_EQ(fork, tmp.at("src/.resource/both"));
    EXPECT_EQ(apple_find_resource(*ctx, tmp.at("src/onlydouble"), "onlydouble", fork), TYPE_DBL);
    EXPECT_EQ(fork, tmp.at("src/%onlydouble"));
    // SFM does not test its resource path.
    EXPECT_EQ(apple_find_resource(*ctx, tmp.at("src/sfm"), "sfm", fork), TYPE_SFM);
    EXPECT_EQ(fork, tmp.at("src/sfm:Afp_Resource"));
    // A companion probed as a file of its own has no companion in turn.
    EXPECT_EQ(apple_find_resource(*ctx, tmp.at("src/%both"), "%both", fork), TYPE_NONE);

    dir_node* root = scan();
    EXPECT_STREQ(info("both").type, "CAPt");
    EXPECT_STREQ(info("onlydouble").type, "DBLt");
    EXPECT_STREQ(info("sfm").creator, "SFMc");
    // Entries: the three files, the CAP fork, the AppleDouble fork, "." and "..".
    EXPECT_EQ(entry_names(root).size(), 7u);
    // The fork's entry keeps the host path of the companion, although that lies in another
    // directory.
    EXPECT_EQ(entry("both")->resource_fork_entry()->whole_name(), tmp.at("src/.resource/both"));
    EXPECT_EQ(entry("sfm")->resource_fork_entry(), nullptr);   // no such file: no fork
}

// Each format keeps folder information elsewhere: CAP in .finderinfo beside the folder, Netatalk
// in .AppleDouble/.Parent inside it, SGI in a record of the parent's .HSancillary.
TEST_F(AppleScan, FolderInformation) {
    start(APPLE_SELECT_CAP | APPLE_SELECT_NETATALK | APPLE_SELECT_SGI);
    // Four big-endian 16-bit numbers, 0x000a, 0x0014, 0x0064 and 0x00c8, are the window rectangle
    // 10, 20, 100, 200. The flags 0x0500 have two bits set, of which the scan is to clear 0x0100.
    std::string window = finder_info("\0\x0a\0\x14", "\0\x64\0\xc8", 0x0500);
    tmp.dir("src/capdir");
    tmp.file("src/.finderinfo/capdir", cap_info(window, "Mac Folder"));
    tmp.dir("src/nadir");
    tmp.file("src/nadir/.AppleDouble/.Parent", apple_double(window, "Netatalk Folder"));
    tmp.dir("src/sub");
    tmp.dir("src/sub/sgidir");
    std::string sgi(300, '\0');
    sgi.replace(8, 32, window);
    // The name at 254 ties the record to its folder, as one such file serves the whole directory.
    sgi.replace(254, 6, "sgidir");
    tmp.file("src/sub/.HSancillary", sgi);
    tmp.dir("src/plain:dir");
    scan();
    const hfs_entry_info& cap = info("capdir");
    EXPECT_STREQ(cap.name, "Mac Folder");
    EXPECT_EQ(cap.window_rect[0], 10);
    EXPECT_EQ(cap.window_rect[1], 20);
    EXPECT_EQ(cap.window_rect[2], 100);
    EXPECT_EQ(cap.window_rect[3], 200);
    EXPECT_EQ(cap.finder_flags, 0x0400);   // has-been-inited cleared
    EXPECT_STREQ(info("nadir").name, "Netatalk Folder");
    EXPECT_EQ(info("nadir").window_rect[3], 200);
    EXPECT_EQ(info("sub/sgidir").window_rect[3], 200);
    // Without a companion the name comes from the host; a colon separates path parts on HFS and so
    // cannot stay in a name.
    EXPECT_STREQ(info("plain:dir").name, "plain%dir");
    // The directory node carries the folder information too.
    EXPECT_EQ(ctx->tree.image_root->find_child("capdir")->hfs_entry, entry("capdir")->hfs_entry());
    // Nothing of the companions is in the tree.
    EXPECT_EQ(entry(".finderinfo"), nullptr);
    EXPECT_EQ(entry("nadir/.AppleDouble"), nullptr);
    EXPECT_EQ(entry("sub/.HSancillary"), nullptr);
}

// Records are 92 bytes and do not cross a cluster. Eleven take 1012 of the 1024 bytes, 12 bytes of
// filler follow, and record 11 starts at 1024. Its file, f11.txt, is found only if the reader
// skips the filler.
TEST_F(AppleScan, ExchangeFinderDat) {
    start(APPLE_SELECT_EXCHANGE);
    ctx->opts.cluster_size = 1024;
    std::string dat;
    for (int i = 0; i < 12; ++i) {
        std::string r(92, ' ');
        // The last 12 bytes stay spaces, so the short name at 80 and its extension at 88 are
        // padded with spaces, as in "F3      TXT".
        std::fill(r.begin(), r.begin() + 80, '\0');
        const std::string mac = "Mac file " + std::to_string(i);
        r[0] = static_cast<char>(mac.size());
        r.replace(1, mac.size(), mac);
        r.replace(32, 32, finder_info("XLS8", "XCEL", 0));
        const std::string shortname = "F" + std::to_string(i);
        r.replace(80, shortname.size(), shortname);
        r.replace(88, 3, "TXT");
        dat += r;
        if (i == 10) dat += std::string(12, 'x');   // the end of the first 1024-byte cluster
    }
    tmp.file("src/finder.dat", dat);
    // Lower case on the host against F11 and TXT in the record: the match must ignore case.
    tmp.file("src/f11.txt", "eleven");
    tmp.file("src/F3.TXT", "three");
    tmp.file("src/resource.frk/F3.TXT", "fork");
    tmp.file("src/unknown.txt", "?");
    scan();
    EXPECT_STREQ(info("f11.txt").name, "Mac file 11");
    EXPECT_STREQ(info("F3.TXT").name, "Mac file 3");
    EXPECT_STREQ(info("F3.TXT").creator, "XCEL");
    EXPECT_EQ(entry("F3.TXT")->resource_fork_entry()->size, 4u);
    // No record names this file, so it keeps its host name and gets the type TEXT.
    EXPECT_STREQ(info("unknown.txt").name, "unknown.txt");
    EXPECT_STREQ(info("unknown.txt").type, "TEXT");
    EXPECT_EQ(entry("finder.dat"), nullptr);
}

// The information file lies outside src and is given by path. It is applied after make_root(),
// since it is attached to the root.
TEST_F(AppleScan, RootInfo) {
    start(APPLE_SELECT_CAP);
    ctx->opts.root_info_given = true;
    tmp.file("rootinfo", cap_info(finder_info("\0\x01\0\x02", "\0\x03\0\x04", 0x0100), "Root"));
    tmp.dir("src");
    EXPECT_TRUE(start_apple_processing(*ctx).ok());
    make_root(*ctx);
    EXPECT_TRUE(apple_root_info(*ctx, tmp.at("rootinfo")).ok());
    const hfs_entry_info* e = ctx->tree.image_root->hfs_entry;
    ASSERT_NE(e, nullptr);
    // The directory node and its own entry must share one object, not hold equal copies.
    EXPECT_EQ(e, ctx->tree.image_root->self->hfs_entry());
    EXPECT_STREQ(e->name, "Root");
    EXPECT_EQ(e->window_rect[3], 4);
    EXPECT_EQ(e->finder_flags, 0x0100);   // -root-info keeps icon positions and flags
}

TEST_F(AppleScan, HybridScanHidesAndUncaches) {
    start(0);
    // start() chose an -apple image; this turns the run into an HFS hybrid, where the HFS hide
    // patterns matter.
    ctx->opts.apple = 0;
    ctx->opts.hfs = 1;
    ctx->opts.verbose = 2;
    tmp.file("src/shown", "1");
    tmp.file("src/hidden.bak", "2");
    tmp.dir("src/secret");
    add_match_pattern(*ctx, "*.bak", MATCH_HIDE_HFS);
    add_match_pattern(*ctx, "secret", MATCH_HIDE_HFS);
    testing::internal::CaptureStderr();
    scan();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Hidden from HFS tree: " + tmp.at("src/hidden.bak") + "\n"), std::string::npos) << err;
    // Hidden files keep their entry in the ISO tree and lose only the HFS information.
    EXPECT_EQ(entry("hidden.bak")->hfs_entry(), nullptr);
    EXPECT_EQ(entry("secret")->hfs_entry(), nullptr);
    EXPECT_EQ(ctx->tree.image_root->find_child("secret")->hfs_entry, nullptr);
    ASSERT_NE(entry("shown")->hfs_entry(), nullptr);
    EXPECT_EQ(entry("shown")->hfs_entry()->data_size, 1u);
    EXPECT_EQ(entry("shown")->inode, NO_HOST_INODE);   // files with HFS data never share extents
    EXPECT_NE(entry("hidden.bak")->inode, NO_HOST_INODE);
}

TEST_F(AppleScan, DatesOfEachHeader) {
    start(APPLE_SELECT_DOUBLE | APPLE_SELECT_MACBIN | APPLE_SELECT_CAP | APPLE_SELECT_ETHERSHARE);
    // With UTC, the expected values below need no zone offset.
    ctx->clock.zone = date_zone::utc;
    // AppleDouble version 2: seconds from 2000; version 1: from 1904.
    auto dated = [](uint32_t version, uint32_t created, uint32_t modified) {
        // Splits the 70-byte file into header, table and body, and puts it together again with a
        // second descriptor. The Finder info moves from 38 to 50, and the dates lie at 50 + 32 =
        // 82, 16 bytes long.
        std::string b = apple_double(finder_info("TEXT", "ttxt", 0));
        b[5] = static_cast<char>(version);
        std::string dates(16, '\0');
        set_32_be(reinterpret_cast<uint8_t*>(dates.data()), created);
        set_32_be(reinterpret_cast<uint8_t*>(dates.data()) + 4, modified);
        // Append a dates entry: the entry count grows by one, the table moves on.
        std::string table = b.substr(26, 12);
        std::string body = b.substr(38);
        std::string head = b.substr(0, 26);
        head[25] = 2;
        std::string t1 = table, t2(12, '\0');
        set_32_be(reinterpret_cast<uint8_t*>(t1.data()) + 4, 26 + 24);
        set_32_be(reinterpret_cast<uint8_t*>(t2.data()), 8);
        set_32_be(reinterpret_cast<uint8_t*>(t2.data()) + 4, static_cast<uint32_t>(26 + 24 + body.size()));
        set_32_be(reinterpret_cast<uint8_t*>(t2.data()) + 8, 16);
        return head + t1 + t2 + body + dates;
    };
    tmp.file("src/v2", "x");
    // The cast stores -100 as 0xFFFFFF9C, a date 100 seconds before 2000.
    tmp.file("src/%v2", dated(2, 700000000, static_cast<uint32_t>(-100)));
    tmp.file("src/v1", "x");
    tmp.file("src/%v1", dated(1, 3600000000u, 3600000001u));
    // A MacBinary file carries its 128-byte header in front of its own data, so there is no
    // companion and the offset is expected on the file's own entry.
    std::string mb(128, '\0');
    mb[1] = 2;
    mb.replace(2, 2, "mb");
    mb.replace(65, 8, "TEXTttxt");
    set_32_be(reinterpret_cast<uint8_t*>(mb.data()) + 91, 3500000000u);
    set_32_be(reinterpret_cast<uint8_t*>(mb.data()) + 95, 3500000099u);
    tmp.file("src/mb", mb);
    std::string cap = cap_info(finder_info("TEXT", "ttxt", 0), "");
    cap[285] = 0x01;   // only the modification date is valid
    set_32_be(reinterpret_cast<uint8_t*>(cap.data()) + 291, 3400000000u);
    tmp.file("src/cap", "x");
    tmp.file("src/.finderinfo/cap", cap);
    tmp.file("src/.resource/cap", "r");
    std::string esh(512, '\0');
    set_32_be(reinterpret_cast<uint8_t*>(esh.data()), 0x03681093);
    set_16_be(reinterpret_cast<uint8_t*>(esh.data()) + 8, 0x0102);
    set_32_be(reinterpret_cast<uint8_t*>(esh.data()) + 24, 1234567890u);
    tmp.file("src/esh", "x");
    tmp.file("src/.rsrc/esh", esh + "fork");
    scan();
    EXPECT_EQ(info("v2").created, 700000000 + 946684800);
    EXPECT_EQ(info("v2").modified, 946684800 - 100);   // version 2 dates are signed
    // 2082844800 is the number of seconds from 1904 to 1970. The stored value is above 2^31, so it
    // has to be read as unsigned: 3600000000 gives 1517155200.
    EXPECT_EQ(info("v1").created, 3600000000LL - 2082844800);
    EXPECT_EQ(info("mb").created, 3500000000LL - 2082844800);
    EXPECT_EQ(info("mb").modified, 3500000099LL - 2082844800);
    // Reading a file leaves its status change time alone, so asking after the scan gives the time
    // the scan saw.
    struct stat st {};
    ::stat(tmp.at("src/cap").c_str(), &st);
    EXPECT_EQ(info("cap").created, st.st_ctime);   // from the host
    EXPECT_EQ(info("cap").modified, 3400000000LL - 2082844800);
    EXPECT_EQ(info("esh").created, 1234567890);    // stored as it is
    EXPECT_EQ(entry("esh")->resource_fork_entry()->size, 4u);
    EXPECT_EQ(entry("esh")->resource_fork_entry()->hfs_fork_offset(), 512u);
    EXPECT_EQ(entry("mb")->hfs_fork_offset(), 128u);
}

// One obstacle for each format: a FIFO as the Netatalk companion, a directory as the CAP one and a
// FIFO as the Exchange list. Opening a FIFO without a writer blocks, so a mistake here shows as a
// hang, not as a failed check.
TEST_F(AppleScan, CompanionsThatAreNoFilesAreNotRead) {
    start(APPLE_SELECT_NETATALK | APPLE_SELECT_CAP | APPLE_SELECT_EXCHANGE);
    tmp.file("src/x", "data");
    tmp.dir("src/.AppleDouble");
    ASSERT_EQ(::mkfifo(tmp.at("src/.AppleDouble/x").c_str(), 0644), 0);   // reading it would block
    tmp.dir("src/.finderinfo/x");
    ASSERT_EQ(::mkfifo(tmp.at("src/FINDER.DAT").c_str(), 0644), 0);
    scan();
    EXPECT_STREQ(info("x").type, "TEXT");
    EXPECT_EQ(entry("x")->resource_fork_entry(), nullptr);
}

TEST_F(AppleScan, NonFilesLoseTheirInformation) {
    start(0);
    tmp.file("src/file", "x");
    tmp.symlink("file", "src/link");
    scan();
    // A plain file gets HFS information even with no format selected; the link and "." have
    // entries without it.
    EXPECT_NE(entry("file")->hfs_entry(), nullptr);
    EXPECT_EQ(entry("link")->hfs_entry(), nullptr);
    EXPECT_EQ(entry(".")->hfs_entry(), nullptr);
}

// A header that describes a resource fork the scan made no entry for (the
// companion is a symbolic link, which the scan does not enter as a fork
// without -f, though the reader follows it): the scan stops at that file
// and returns the Apple report, status 1.  Names after it are not scanned.
TEST_F(AppleScan, AForkWithoutItsEntryStopsTheScan) {
    std::string esh(512, '\0');
    set_32_be(reinterpret_cast<uint8_t*>(esh.data()), 0x03681093);
    const struct {
        uint32_t format;
        std::string header;
        const char* companion;
        const char* text;
    } cases[] = {
        {APPLE_SELECT_DOUBLE, apple_double(finder_info("DBLt", "DBLc", 0), "", "fork"), "src/%a",
         "TYPE_DBL error - shouldn't happen!"},
        {APPLE_SELECT_ETHERSHARE, esh + "fork", "src/.rsrc/a", "TYPE_ESH error - shouldn't happen!"},
    };
    for (const auto& c : cases) {
        scratch_dir here;
        // A new context and a new directory for each case keep the first case's tree and files out
        // of the second.
        start(c.format);
        ctx->clock.fixed = true;   // names in byte order: "a" before "b"
        here.file("header", c.header);
        here.file("src/a", "data");
        here.file("src/b", "data");
        // The EtherShare case puts its link in this directory, so it must exist first.
        here.dir("src/.rsrc");
        here.symlink(here.at("header"), c.companion);
        EXPECT_TRUE(start_apple_processing(*ctx).ok());
        dir_node* root = make_root(*ctx);
        // Called directly because the fixture's scan() expects success.
        const result<int> r = scan_directory(*ctx, root, here.at("src"), ctx->tree.root_entry);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().status, 1);
        const std::string head = std::string("tessel: ") + c.text + "\ntessel: ";
        // Only the start is compared, as the rest of the second line depends on the system error.
        EXPECT_EQ(r.error().text.compare(0, head.size(), head), 0) << r.error().text;
        // The second line is a system error text.
        EXPECT_GT(r.error().text.size(), head.size() + 1) << r.error().text;
        // The first newline after the head is the last character, so the report has exactly two
        // lines.
        EXPECT_EQ(r.error().text.find('\n', head.size()), r.error().text.size() - 1) << r.error().text;
        // The file was entered before its missing fork was noticed, so it stays in the tree.
        ASSERT_NE(root->find_entry("a"), nullptr);
        EXPECT_EQ(root->find_entry("a")->resource_fork_entry(), nullptr);
        EXPECT_EQ(root->find_entry("b"), nullptr);
    }
}

// The mapping file is opened at start-up, so the failure comes before a root is made or a
// directory scanned.
TEST_F(AppleScan, UnreadableMappingFileFailsTheStart) {
    start(APPLE_SELECT_ALL);
    ctx->opts.hfs_map_file = tmp.at("no-such-map");
    result<> r = start_apple_processing(*ctx);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 1);
    EXPECT_EQ(r.error().text, "tessel: unable to open mapping file\ntessel: No such file or directory\n");
}

}  // namespace
}  // namespace talvane
