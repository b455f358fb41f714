// The HFS engine: volume geometry and MDB values, the name checks, the
// catalog order and name clashes, attributes read back, fork accounting and
// placement, node splitting, the catalog overflow code, mounting failures
// and unmounting.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "hfs/hfs_order.h"
#include "hfs/hfs_state.h"
#include "hfs/hfs_volume.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

// Formats small volumes in memory, mounts them, works on their catalog, and then checks raw
// big-endian MDB fields, return codes and the error left in the control. The control built here
// carries the header and tail buffers: volume_format fills them, volume_mount reads them, and the
// mounted volume goes on reporting its errors into the same control. Tests that look at the
// buffers after catalog work call volume_flush or volume_unmount first, since that brings the
// changes there. The fixed time and zero zone offset give the same dates in each run.
hfs_control control(int32_t volume_blocks, int32_t block_size = 2048, int32_t extents_clump = 8192,
                    int32_t factor = 2, int32_t map_blocks = 0) {
    hfs_control c;
    c.volume_blocks = volume_blocks;
    c.allocation_block_size = block_size;
    c.extents_clump = extents_clump;
    c.catalog_factor = factor;
    c.map_blocks = map_blocks;
    c.now = 1700000000;
    c.zone_offset = 0;
    return c;
}

// The MDB lies 1024 bytes into the volume, behind the two boot blocks. The same offset works with
// map_blocks set to 16, because header() points at the volume's start and not at the partition map
// before it.
const uint8_t* mdb(hfs_control& c) { return c.header() + 1024; }

TEST(HfsState, ControlTakesTheRunClock) {
    test_context ctx;
    ctx.clock.now = 1234567890;
    ctx.clock.zone = date_zone::utc;
    hfs_control& c = prepare_hfs_control(ctx);
    // The returned reference must be the control stored in the run's state, not a copy: later
    // steps that fetch hfs_state would otherwise miss what is set through it.
    EXPECT_EQ(&c, &ctx.state<hfs_state>().control);
    EXPECT_EQ(c.now, 1234567890);
    EXPECT_EQ(c.zone_offset, 0);
    c.volume_blocks = 1600;
    c.extents_clump = 4096;
    ASSERT_EQ(volume_format(c, 0, "Clock"), 0);
    // HFS counts seconds from 1904 and the clock from 1970; 2082844800 is the distance between the
    // two. The sum, 3317412690, fits an unsigned 32-bit field but not a signed one, hence the
    // unsigned constants.
    EXPECT_EQ(get_32_be(c.header() + 1024 + 2), 1234567890u + 2082844800u);
}

// Both sides of each limit are tried: 27 and 28 characters, 1600 and 1599 blocks. 1600 x 512 =
// 819200 bytes, which is exactly 800K.
TEST(HfsFormat, VolumeNameAndSizeChecks) {
    struct {
        std::string name;
        int32_t blocks;
        const char* error;
    } cases[] = {
        {std::string(27, 'n'), 1600, nullptr},
        {std::string(28, 'n'), 1600, "volume name must be 1-27 chars"},
        {"", 1600, "volume name must be 1-27 chars"},
        {"a:b", 1600, "volume name may not contain colons"},
        {"Vol", 1599, "volume size must be >= 800K"},
        {"Vol", 1600, nullptr},
    };
    for (const auto& t : cases) {
        // A fresh control for each case, so that an error text from the case before cannot satisfy
        // the check.
        hfs_control c = control(t.blocks);
        const int r = volume_format(c, 0, t.name);
        if (t.error) {
            EXPECT_EQ(r, -1) << t.name;
            EXPECT_EQ(c.error.text, t.error);
            EXPECT_EQ(c.error.kind, EINVAL);
        } else {
            EXPECT_EQ(r, 0) << c.error.text;
        }
    }
}

TEST(HfsFormat, BadAllocationBlockSize) {
    // Zero, a size that is no multiple of 512, and a negative multiple of 512: the last shows that
    // divisibility alone is not enough.
    for (int32_t size : {0, 1000, -512}) {
        hfs_control c = control(4000, size);
        EXPECT_EQ(volume_format(c, 0, "V"), -1);
        EXPECT_EQ(c.error.text, "bad volume allocation block size");
    }
    // 65536 or more allocation blocks do not fit the MDB.
    hfs_control c = control(200000, 512, 8192);
    EXPECT_EQ(volume_format(c, 0, "V"), -1);
    EXPECT_EQ(c.error.text, "bad volume allocation block size");
}

// The alternate MDB lies in the volume's second-to-last 512-byte block,
// where readers look for it (the tail ends the volume); the allocation
// blocks end before it, with as many of them as fit.
TEST(HfsFormat, AllocationBlocksEndBeforeTheAlternateMdb) {
    // The first allocation block comes after two boot blocks, the MDB and the bitmap, rounded so
    // that it falls on a multiple of the allocation block size. For 20480 blocks of 512 with
    // 2048-byte units, 20480 / 4 = 5120 bits exceed the 4096 of one bitmap block, so two are
    // needed: 3 + 2 = 5, rounded up to 8.
    struct {
        int32_t volume, block_size, map;
        uint32_t first, count;
    } cases[] = {
        {6400, 2048, 0, 4, 1598},        // 4 + 1598 x 4 = 6396 <= 6398
        {6400, 2048, 16, 4, 1598},       // behind a partition map
        {20480, 2048, 0, 8, 5117},       // two bitmap blocks: 8 + 5117 x 4 = 20476
        {20480, 2048, 16, 8, 5117},      // 16 + 8 blocks on a sector: 8 + 5117 x 4
        {80000, 4096, 0, 8, 9998},       // 8 + 9998 x 8 = 79992 <= 79998
        {4000, 512, 0, 4, 3994},         // 4 + 3994 = 3998: the MDB right after
        {1600, 2048, 0, 4, 398},
    };
    for (const auto& t : cases) {
        hfs_control c = control(t.volume, t.block_size, t.block_size == 512 ? 2048 : 8192, 2, t.map);
        ASSERT_EQ(volume_format(c, 0, "V"), 0) << t.volume << " " << c.error.text;
        const uint8_t* m = mdb(c);
        const uint32_t per = static_cast<uint32_t>(t.block_size) / 512;
        EXPECT_EQ(get_16_be(m + 0x1C), t.first) << t.volume;
        EXPECT_EQ(get_16_be(m + 0x12), t.count) << t.volume;
        // The end is exclusive. The two checks together pin the count: these blocks fit before the
        // alternate MDB, and one more would not. For 6400 blocks, 4 + 1598 x 4 = 6396 is within
        // 6398, while 6400 is past it.
        const uint32_t end = t.first + t.count * per;
        EXPECT_LE(end, static_cast<uint32_t>(t.volume) - 2) << t.volume;
        EXPECT_GT(end + per, static_cast<uint32_t>(t.volume) - 2) << t.volume;
        // In the tail, which ends the volume: 1024 bytes before its end,
        // and after the last allocation block.
        EXPECT_EQ(c.alternate_mdb(), c.tail_buffer.data() + (c.tail_total - 2) * 512);
        // The tail holds the two tree files and one further clump before the alternate MDB, so the
        // copy of the MDB cannot overlap them.
        EXPECT_GE(c.tail_total - 2, c.tail_blocks + c.clump_blocks);
        EXPECT_EQ(std::memcmp(c.alternate_mdb(), m, 512), 0);
        // The bitmap as before: one bit per allocation-block-sized unit of
        // the volume.
        EXPECT_EQ(c.header_blocks, static_cast<int32_t>(t.first));
    }
}

TEST(HfsFormat, GeometryWithPartitionMap) {
    // 16 map blocks, 2048-byte allocation blocks, one bitmap block: the first
    // allocation block is 4 x ceil(20 / 4) - 16 = 4, so allocation block 0
    // starts at image block 20, on a 2048-byte sector.
    hfs_control c = control(8000, 2048, 8192, 2, 16);
    ASSERT_EQ(volume_format(c, 0, "Mapped"), 0) << c.error.text;
    EXPECT_EQ(c.header_blocks, 4);
    EXPECT_EQ(get_16_be(mdb(c) + 0x1C), 4u);
    // The header buffer includes the partition map: 16 map blocks and 4 volume blocks.
    // header_blocks counts only the volume's own 4.
    EXPECT_EQ(c.header_buffer.size(), (16u + 4u) * 512u);
    EXPECT_EQ((16 + c.header_blocks) % 4, 0);
    // The extents file takes one clump of 8192 bytes and the catalog takes the factor times that,
    // 2 x 8192 = 16384; together 48 blocks. With a clump of 16 blocks and 4 more at the end, the
    // tail comes to 68.
    EXPECT_EQ(c.tail_blocks, (8192 + 16384) / 512);
    EXPECT_EQ(c.clump_blocks, 16);
    EXPECT_EQ(c.tail_total, c.tail_blocks + 16 + 4);
    EXPECT_EQ(c.tail_buffer.size(), static_cast<std::size_t>(c.tail_total) * 512);
}

TEST(HfsFormat, MasterDirectoryBlockValues) {
    // A factor of 3 instead of the usual 2 makes the catalog 24576 bytes, so that the extents and
    // catalog fields differ and a swap of the two would show.
    hfs_control c = control(6400, 2048, 8192, 3);
    ASSERT_EQ(volume_format(c, 0, "Sample"), 0) << c.error.text;
    const uint8_t* m = mdb(c);
    const uint32_t mac_now = 1700000000u + 2082844800u;
    EXPECT_EQ(get_16_be(m), 0x4244u);
    EXPECT_EQ(get_32_be(m + 0x02), mac_now);
    EXPECT_EQ(get_32_be(m + 0x06), mac_now);
    EXPECT_EQ(get_16_be(m + 0x0A), 0u);                       // attributes while building
    // Blocks 0 and 1 are the boot blocks and block 2 is the MDB, so the bitmap starts at block 3.
    EXPECT_EQ(get_16_be(m + 0x0E), 3u);                       // bitmap start
    EXPECT_EQ(get_16_be(m + 0x12), 6400u / 4 - 2);            // allocation blocks: 4 + 1598 x 4 = 6396
    EXPECT_EQ(get_32_be(m + 0x14), 2048u);
    EXPECT_EQ(get_32_be(m + 0x18), 4u * 2048);                // default clump
    EXPECT_EQ(get_32_be(m + 0x1E), 16u);                      // next catalog id
    // Free blocks are the 1598 allocation blocks less the two tree files: (8192 + 24576) / 2048 =
    // 16, which leaves 1582. The extents file has blocks 0 to 3 and the catalog blocks 4 to 15.
    EXPECT_EQ(get_16_be(m + 0x22), 6400u / 4 - 2 - (8192 + 24576) / 2048);
    EXPECT_EQ(m[0x24], 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m + 0x25), 6), "Sample");
    EXPECT_EQ(get_32_be(m + 0x4A), 8192u);
    EXPECT_EQ(get_32_be(m + 0x4E), 24576u);
    EXPECT_EQ(get_32_be(m + 0x82), 8192u);
    EXPECT_EQ(get_16_be(m + 0x86), 0u);                       // extents file from block 0
    EXPECT_EQ(get_16_be(m + 0x88), 4u);
    EXPECT_EQ(get_32_be(m + 0x92), 24576u);
    EXPECT_EQ(get_16_be(m + 0x96), 4u);                       // catalog right after it
    EXPECT_EQ(get_16_be(m + 0x98), 12u);
    // The alternate MDB is a copy; boot blocks are zero.
    EXPECT_EQ(std::memcmp(c.alternate_mdb(), m, 512), 0);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(c.header()[i], 0) << i;
    // Bitmap: the two tree files' 16 blocks in use.
    EXPECT_EQ(c.header()[3 * 512], 0xFF);
    EXPECT_EQ(c.header()[3 * 512 + 1], 0xFF);
    EXPECT_EQ(c.header()[3 * 512 + 2], 0x00);
}

TEST(HfsMount, RejectsWhatIsNoVolume) {
    hfs_control c = control(4000);
    ASSERT_EQ(volume_format(c, 0, "V"), 0);
    {
        // Each case damages its own copy in one place, so the error can come from that change
        // alone; the untouched control must still mount at the end.
        hfs_control bad = c;
        bad.header()[1024] = 'X';
        EXPECT_EQ(volume_mount(bad), nullptr);
        EXPECT_EQ(bad.error.text, "not a Macintosh HFS volume");
    }
    {
        hfs_control bad = c;
        set_32_be(bad.header() + 1024 + 0x14, 1000);
        EXPECT_EQ(volume_mount(bad), nullptr);
        EXPECT_EQ(bad.error.text, "bad volume allocation block size");
    }
    {
        hfs_control bad = c;
        // The bitmap occupies block 3, so 4 is the lowest first allocation block this volume can
        // have.
        set_16_be(bad.header() + 1024 + 0x1C, 3);   // first allocation block on the bitmap
        EXPECT_EQ(volume_mount(bad), nullptr);
        EXPECT_EQ(bad.error.text, "volume bitmap collides with volume data");
    }
    {
        hfs_control bad = c;
        // The extents file fills the first 8192 bytes of the tail, so the catalog's header node
        // starts there. The kind is the byte at offset 8 of a B*-tree node, and 7 is not the kind
        // of a header node.
        bad.tail_buffer[8192 + 8] = 7;   // the catalog's header node kind
        EXPECT_EQ(volume_mount(bad), nullptr);
        EXPECT_EQ(bad.error.text, "malformed b*-tree header node");
    }
    EXPECT_NE(volume_mount(c), nullptr) << c.error.text;
}

// Gives each test a freshly formatted and mounted volume named "Test". Calling format again
// replaces both control and volume, which tests do for another geometry or after an unmount. ctl
// is declared before vol and so outlives it, as the volume reports its errors there.
class Volume : public testing::Test {
protected:
    void SetUp() override { format(4000, 8192 * 4); }
    void format(int32_t blocks, int32_t clump, int32_t size = 2048) {
        // With the default factor of 2 the catalog is twice the clump: the 32768 bytes from SetUp
        // give 65536 bytes, or 128 nodes of 512 bytes.
        ctl = control(blocks, size, clump);
        ASSERT_EQ(volume_format(ctl, 0, "Test"), 0) << ctl.error.text;
        vol = volume_mount(ctl);
        ASSERT_NE(vol, nullptr) << ctl.error.text;
    }
    hfs_control ctl;
    hfs_volume_ptr vol;
};

// ':' separates HFS path components: no new item may be named with one.
TEST_F(Volume, NewNamesWithAColonAreRefused) {
    for (const char* name : {"a:b", ":", "end:"}) {
        EXPECT_EQ(catalog_create_file(*vol, name, "TEXT", "ttxt"), -1) << name;
        EXPECT_EQ(ctl.error.text, "invalid pathname");
        EXPECT_EQ(ctl.error.kind, EINVAL);
        EXPECT_EQ(catalog_make_folder(*vol, name), -1) << name;
        EXPECT_EQ(ctl.error.kind, EINVAL);
    }
    // The refusal must come before anything is written: no record and no count may be left behind
    // by the six failed calls.
    EXPECT_EQ(volume_info(*vol).file_count + volume_info(*vol).folder_count, 0u);
    EXPECT_EQ(catalog_create_file(*vol, "a%b", "TEXT", "ttxt"), 0);
}

// A folder's dates are its own: making files and folders in it leaves them.
TEST_F(Volume, FolderKeepsItsDatesWhenItemsAreMade) {
    ASSERT_EQ(catalog_make_folder(*vol, "Outer"), 0);
    hfs_entry_info dated;
    // The attributes are read first so that setting them back changes the two dates and keeps the
    // rest.
    ASSERT_EQ(catalog_stat(*vol, "Outer", dated), 0);
    dated.created = 1500000000;
    dated.modified = 1510000000;
    ASSERT_EQ(catalog_set_attrs(*vol, "Outer", dated), 0);
    ASSERT_EQ(folder_enter(*vol, "Outer"), 0);
    ASSERT_EQ(catalog_create_file(*vol, "file", "TEXT", "ttxt"), 0);
    ASSERT_EQ(catalog_make_folder(*vol, "Inner"), 0);
    hfs_entry_info got;
    // A lone ":" names the current folder, here "Outer". Its valence is 2 for the file and the
    // inner folder, although its dates stay put.
    ASSERT_EQ(catalog_stat(*vol, ":", got), 0);
    EXPECT_EQ(got.valence, 2);
    EXPECT_EQ(got.created, 1500000000);
    EXPECT_EQ(got.modified, 1510000000);
    // New items take the run's time.
    ASSERT_EQ(catalog_stat(*vol, "Inner", got), 0);
    EXPECT_EQ(got.modified, 1700000000);
}

TEST_F(Volume, NamesThatDifferInCaseOnlyClash) {
    EXPECT_EQ(catalog_create_file(*vol, "ReadMe", "TEXT", "ttxt"), 0);
    EXPECT_EQ(catalog_create_file(*vol, "readme", "TEXT", "ttxt"), -1);
    EXPECT_EQ(ctl.error.kind, EEXIST);
    // Files and folders share one name space within a folder, so a folder clashes with a file's
    // name too.
    EXPECT_EQ(catalog_make_folder(*vol, "README"), -1);
    EXPECT_EQ(ctl.error.kind, EEXIST);
    // Accents count: a-umlaut (0x8A) is another name than "a".
    EXPECT_EQ(catalog_create_file(*vol, "Re\x8A" "dMe", "TEXT", "ttxt"), 0);
    // 31 characters is the longest item name; 32 is refused rather than cut, and so is an empty
    // name.
    EXPECT_EQ(catalog_create_file(*vol, std::string(31, 'x'), "TEXT", "ttxt"), 0);
    EXPECT_EQ(catalog_create_file(*vol, std::string(32, 'x'), "TEXT", "ttxt"), -1);
    EXPECT_EQ(catalog_create_file(*vol, "", "TEXT", "ttxt"), -1);
}

// This order decides both where a record goes in the catalog and which names clash, since a result
// of 0 means the same name. Accents break ties between equal letters: A, A-umlaut, A-ring, then B.
// The empty name sorts first, which puts a folder's thread record ahead of its items.
TEST(HfsOrder, CaseInsensitiveDiacriticSensitive) {
    EXPECT_EQ(hfs_compare_names("abc", "ABC"), 0);
    EXPECT_LT(hfs_compare_names("a", "\x80"), 0);      // A < A-umlaut
    EXPECT_LT(hfs_compare_names("\x80", "\x81"), 0);   // A-umlaut < A-ring
    EXPECT_LT(hfs_compare_names("\x81", "b"), 0);      // A-ring < B
    EXPECT_EQ(hfs_compare_names("\x80", "\x8A"), 0);   // A-umlaut = a-umlaut
    EXPECT_LT(hfs_compare_names("", "Docs"), 0);
    EXPECT_LT(hfs_compare_names("Docs", "ReadMe"), 0);
    EXPECT_LT(hfs_compare_names("ab", "abc"), 0);
    EXPECT_GT(hfs_compare_names("b", "ABC"), 0);
}

TEST_F(Volume, AttributesReadBack) {
    ASSERT_EQ(catalog_make_folder(*vol, "Folder"), 0);
    ASSERT_EQ(folder_enter(*vol, "Folder"), 0);
    const uint32_t folder = folder_current(*vol);
    // Ids below 16 are reserved in HFS, so the first new item gets 16. The file made next gets 17,
    // and the volume's next id ends at 18.
    EXPECT_EQ(folder, 16u);
    ASSERT_EQ(catalog_create_file(*vol, "App", "APPL", "MYAP"), 0);
    hfs_file* f = fork_open(*vol, "App");
    ASSERT_NE(f, nullptr);
    // A newly opened file counts into its data fork; fork_select with 1 turns to the resource
    // fork. The sizes read back below, 5000 and 100, come from these calls, as the attributes set
    // later give none.
    ASSERT_EQ(fork_account(*f, 5000), 0);
    ASSERT_EQ(fork_select(*f, 1), 0);
    ASSERT_EQ(fork_account(*f, 100), 0);
    hfs_entry_info e;
    // Five bytes copy the four-character code together with its terminating zero, which the string
    // comparisons below rely on.
    std::memcpy(e.type, "APPL", 5);
    std::memcpy(e.creator, "MYAP", 5);
    e.finder_flags = 0x2000;
    e.icon_v = 40;
    e.icon_h = -8;
    e.flags = HFS_ENTRY_LOCKED;
    e.created = 1600000000;
    e.modified = 1650000000;
    ASSERT_EQ(file_set_attrs(*f, e), 0);
    ASSERT_EQ(fork_close(*f, 0, 0), 0);

    hfs_entry_info got;
    ASSERT_EQ(catalog_stat(*vol, "App", got), 0) << ctl.error.text;
    EXPECT_STREQ(got.name, "App");
    EXPECT_STREQ(got.type, "APPL");
    EXPECT_STREQ(got.creator, "MYAP");
    EXPECT_EQ(got.finder_flags, 0x2000);
    EXPECT_EQ(got.icon_v, 40);
    EXPECT_EQ(got.icon_h, -8);
    EXPECT_EQ(got.flags, HFS_ENTRY_LOCKED);
    EXPECT_EQ(got.created, 1600000000);
    EXPECT_EQ(got.modified, 1650000000);
    EXPECT_EQ(got.data_size, 5000u);
    EXPECT_EQ(got.resource_size, 100u);
    EXPECT_EQ(got.cnid, 17u);
    EXPECT_EQ(got.parent_id, folder);

    // The folder, by ":" from inside and by path from the root.
    hfs_entry_info here;
    ASSERT_EQ(catalog_stat(*vol, ":", here), 0) << ctl.error.text;
    EXPECT_EQ(here.cnid, folder);
    EXPECT_EQ(here.flags, HFS_ENTRY_DIRECTORY);
    EXPECT_EQ(here.valence, 1);
    hfs_entry_info window;
    window.window_rect[0] = 10;
    window.window_rect[3] = 300;
    window.finder_flags = 0x0400;
    window.scroll_v = 7;
    ASSERT_EQ(catalog_set_attrs(*vol, ":", window), 0);
    ASSERT_EQ(folder_set_current(*vol, HFS_ROOT_ID), 0);
    // A path that does not begin with a colon starts with the volume name; one that does is
    // relative to the current folder. That is why "Other:Folder" fails on this volume, while
    // ":Folder:App" works from the root.
    ASSERT_EQ(catalog_stat(*vol, "Test:Folder", here), 0) << ctl.error.text;
    EXPECT_EQ(here.window_rect[0], 10);
    EXPECT_EQ(here.window_rect[3], 300);
    EXPECT_EQ(here.finder_flags, 0x0400);
    EXPECT_EQ(here.scroll_v, 7);
    ASSERT_EQ(catalog_stat(*vol, ":Folder:App", got), 0) << ctl.error.text;
    EXPECT_EQ(got.cnid, 17u);
    ASSERT_EQ(catalog_stat(*vol, ":", here), 0);
    EXPECT_EQ(here.cnid, HFS_ROOT_ID);
    EXPECT_STREQ(here.name, "Test");
    EXPECT_EQ(here.valence, 1);
    EXPECT_EQ(catalog_stat(*vol, "Other:Folder", here), -1);
    EXPECT_EQ(catalog_stat(*vol, ":Nowhere:App", here), -1);
    EXPECT_EQ(ctl.error.text, "can't find parent directory");
    EXPECT_EQ(catalog_stat(*vol, "", here), -1);
    EXPECT_EQ(ctl.error.text, "empty path");

    const hfs_volume_info info = volume_info(*vol);
    EXPECT_EQ(info.file_count, 1u);
    EXPECT_EQ(info.folder_count, 1u);
    EXPECT_EQ(info.next_id, 18u);
}

TEST_F(Volume, ForkPlacementAndAllocation) {
    ASSERT_EQ(catalog_create_file(*vol, "A", "TEXT", "unix"), 0);
    ASSERT_EQ(catalog_create_file(*vol, "B", "TEXT", "unix"), 0);
    const hfs_volume_info before = volume_info(*vol);
    hfs_file* a = fork_open(*vol, "A");
    ASSERT_NE(a, nullptr);
    // One byte more than a 2048-byte allocation block, so the fork needs two: the free count must
    // drop by 2, not by 1.
    ASSERT_EQ(fork_account(*a, 2049), 0);   // two allocation blocks
    // Data that the image holds at block 400 (allocation block (400 - 4) / 4 = 99).
    ASSERT_EQ(fork_close(*a, 400, 0), 0) << ctl.error.text;
    EXPECT_EQ(volume_info(*vol).free_blocks, before.free_blocks - 2);
    hfs_file* b = fork_open(*vol, "B");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(fork_select(*b, 1), 0);
    ASSERT_EQ(fork_account(*b, 1), 0);
    // Block 402 is 398 blocks past the first allocation block, and 398 is no multiple of 4. The
    // file is opened and accounted again after the failure instead of using the old pointer.
    ASSERT_EQ(fork_close(*b, 0, 402), -1);   // not on an allocation block
    b = fork_open(*vol, "B");
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(fork_select(*b, 1), 0);
    ASSERT_EQ(fork_account(*b, 1), 0);
    // (408 - 4) / 4 = 101, the first allocation block after the two that A holds, 99 and 100.
    ASSERT_EQ(fork_close(*b, 0, 408), 0);
    // Needed before the second mount, which reads the control's buffers and not what the first
    // volume still keeps to itself.
    ASSERT_EQ(volume_flush(*vol), 0);

    // The catalog records (through a fresh mount of the flushed buffers).
    hfs_volume_ptr again = volume_mount(ctl);
    ASSERT_NE(again, nullptr) << ctl.error.text;
    hfs_file* ra = fork_open(*again, "A");
    ASSERT_NE(ra, nullptr);
    hfs_entry_info got;
    ASSERT_EQ(catalog_stat(*again, "A", got), 0);
    EXPECT_EQ(got.data_size, 2049u);
    ASSERT_EQ(fork_close(*ra, 0, 0), 0);
}

TEST_F(Volume, UnmountMovesTreesAndFillsBitmap) {
    ASSERT_EQ(catalog_create_file(*vol, "A", "TEXT", "unix"), 0);
    ASSERT_EQ(fork_open(*vol, "A") != nullptr, true);   // left open: unmount closes it
    // The tail goes at block 3000 (allocation block (3000 - 4) / 4 = 749).
    ASSERT_EQ(volume_unmount(*vol, 3000, true), 0) << ctl.error.text;
    const uint8_t* m = mdb(ctl);
    // 0x0100 marks a clean unmount and 0x0080 a hardware lock; the third argument adds the
    // software lock, 0x8000. The unlocked case below therefore leaves 0x0180.
    EXPECT_EQ(get_16_be(m + 0x0A), 0x0080u | 0x0100u | 0x8000u);
    // The volume is closed off as full: no free blocks in the MDB, and the whole bitmap block set.
    EXPECT_EQ(get_16_be(m + 0x22), 0u);
    EXPECT_EQ(get_16_be(m + 0x86), 749u);
    // The catalog follows the extents file, which takes 32768 / 2048 = 16 allocation blocks from
    // 749 on, so it starts at 765.
    EXPECT_EQ(get_16_be(m + 0x96), 749u + 16);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(ctl.header()[3 * 512 + i], 0xFF) << i;
    EXPECT_EQ(std::memcmp(ctl.alternate_mdb(), m, 512), 0);
    EXPECT_EQ(catalog_create_file(*vol, "B", "TEXT", "unix"), -1);
    EXPECT_EQ(ctl.error.text, "no volume is current");
    // An unlocked volume.
    format(4000, 8192 * 4);
    ASSERT_EQ(volume_unmount(*vol, 3000, false), 0);
    EXPECT_EQ(get_16_be(mdb(ctl) + 0x0A), 0x0180u);
}

TEST_F(Volume, ManyFilesSplitNodesSeveralLevels) {
    format(40000, 2048 * 512, 2048);   // a catalog of 4096 nodes: map nodes too
    ASSERT_EQ(catalog_make_folder(*vol, "Many"), 0);
    ASSERT_EQ(folder_enter(*vol, "Many"), 0);
    for (int i = 0; i < 2500; ++i) {
        // 7919 shares no factor with 2500, so each number from 0 to 2499 comes up once, in
        // scattered order: 0, 419, 838 and so on. Nodes then split in the middle of the tree and
        // not just at its end, and no name is a duplicate.
        const int n = (i * 7919) % 2500;
        char name[32];
        std::snprintf(name, sizeof name, "%s%04d", (n % 3) ? "file" : "FILE", n);
        ASSERT_EQ(catalog_create_file(*vol, name, "TEXT", "unix"), 0) << name << " " << ctl.error.text;
    }
    const hfs_volume_info info = volume_info(*vol);
    EXPECT_GE(info.catalog_depth, 3);
    // The four others are the root folder and "Many", each with a folder record and a thread
    // record. The files add one record each.
    EXPECT_EQ(info.catalog_records, 2500u + 4);
    // Every name is still found, whatever its case.
    for (int n = 0; n < 2500; n += 97) {
        char name[32];
        // "File" is a spelling that was never stored, so each lookup has to match without regard
        // to case across the split nodes.
        std::snprintf(name, sizeof name, "File%04d", n);
        hfs_entry_info got;
        ASSERT_EQ(catalog_stat(*vol, name, got), 0) << name;
    }
    hfs_entry_info here;
    ASSERT_EQ(catalog_stat(*vol, ":", here), 0);
    EXPECT_EQ(here.valence, 2500);
}

TEST_F(Volume, CatalogOverflowIsDistinguished) {
    format(4000, 2048);   // a catalog of 8 nodes
    int made = 0;
    int r = 0;
    // On leaving the loop, made counts the files that succeeded. The 200 is only a stop: if that
    // many fitted, r would still be 0 and the check below would fail.
    for (; made < 200; ++made) {
        r = catalog_create_file(*vol, "f" + std::to_string(made), "TEXT", "unix");
        if (r != 0) break;
    }
    ASSERT_EQ(r, -1);
    // The code tells this failure from others that also return -1, such as a name clash. It comes
    // although the volume has plenty of free blocks, because the catalog keeps its 8 nodes.
    EXPECT_EQ(ctl.error.code, HFS_CATALOG_OVERFLOW);
    EXPECT_EQ(ctl.error.text, "Possible Catalog file overflow - please report error");
    EXPECT_GT(made, 5);
}

TEST_F(Volume, AFolderHoldsAtMost65535Items) {
    // 65000 x 16 blocks in units of 8192 bytes make about 65000 allocation blocks, just under the
    // limit of the 16-bit count. The catalog gets 16 MB, or 32768 nodes, so that the folder's
    // limit is reached before the catalog's.
    format(65000 * 16, 8192 * 1024, 8192);
    ASSERT_EQ(catalog_make_folder(*vol, "Full"), 0);
    ASSERT_EQ(folder_enter(*vol, "Full"), 0);
    char name[32];
    for (int i = 0; i < 65535; ++i) {
        std::snprintf(name, sizeof name, "%05d", i);
        ASSERT_EQ(catalog_create_file(*vol, name, "TEXT", "unix"), 0) << name << " " << ctl.error.text;
    }
    // 65535 is the largest value of the folder's 16-bit item count; one more would wrap it to 0.
    // Files and folders are both refused, and the count stays as it was.
    EXPECT_EQ(catalog_create_file(*vol, "one more", "TEXT", "unix"), -1);
    EXPECT_EQ(ctl.error.text, "folder holds 65535 items already");
    EXPECT_EQ(catalog_make_folder(*vol, "one more"), -1);
    hfs_entry_info here;
    ASSERT_EQ(catalog_stat(*vol, ":", here), 0);
    EXPECT_EQ(here.valence, 65535);
}

TEST_F(Volume, VolumeFullAndBlessing) {
    ASSERT_EQ(catalog_make_folder(*vol, "System Folder"), 0);
    // 16 is the id of the folder just made, the first on the volume. The flush then brings it into
    // the MDB's Finder information at 0x5C.
    ASSERT_EQ(volume_set_blessed(*vol, 16), 0);
    ASSERT_EQ(volume_flush(*vol), 0);
    EXPECT_EQ(get_32_be(mdb(ctl) + 0x5C), 16u);
    ASSERT_EQ(catalog_create_file(*vol, "Big", "TEXT", "unix"), 0);
    hfs_file* f = fork_open(*vol, "Big");
    ASSERT_NE(f, nullptr);
    // 4000 x 512 bytes is the size of the entire volume. The header, the tree files and the
    // alternate MDB take their share of it, so the fork cannot fit.
    EXPECT_EQ(fork_account(*f, uint64_t{4000} * 512), -1);
    EXPECT_EQ(ctl.error.text, "volume full");
}

}  // namespace
}  // namespace talvane
