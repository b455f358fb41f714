// HFS hybrids below the image level: the allocation block size and extents
// clump from the image size, the renaming of clashing names, -hfs-parms,
// the AutoStart bytes, the plan's HFS placement (files on allocation
// blocks, shared data following, the padding file), the Apple
// partition map with and without a boot driver, the HFS boot file checks
// and the PReP/CHRP table.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "../writer/hand_tree.h"
#include "boot/prep_label.h"
#include "core/encoding.h"
#include "hfs/apple_label.h"
#include "hfs/hfs_build.h"
#include "hfs/hfs_entry.h"
#include "hfs/hfs_layout.h"
#include "writer/file_extents.h"
#include "writer/writer_state.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

TEST(HfsSizes, AllocationBlockSize) {
    const struct {
        int64_t blocks;
        int32_t size;
    } cases[] = {
        {0, 2048},       {1600, 2048},    {262143, 2048},  // below 128 MiB
        {262144, 4096},  {393215, 4096},  {458751, 4096},  // (n >> 16) + 1 = 5..7 halves of a KiB
        {524288, 6144},  {4000000, 32768}, {8388608, 67584},
    };
    for (const auto& c : cases) EXPECT_EQ(hfs_block_size(c.blocks), c.size) << c.blocks;
}

TEST(HfsSizes, ExtentsClump) {
    // 1600 blocks: 398 allocation blocks of 2048, 3 x 128 of them -> 6144,
    // times 4 / 1.
    EXPECT_EQ(hfs_extents_clump(1600, 4194304), 24576);
    // 410000 blocks: 4096-byte blocks, 51247 of them -> 400 x 4096, times 8 / 7,
    // rounded up to a block.
    EXPECT_EQ(hfs_extents_clump(410000, 4194304), 1875968);
    // Large volumes stop at the maximum (in whole allocation blocks).
    EXPECT_EQ(hfs_extents_clump(4000000, 4194304), 4194304);
    EXPECT_EQ(hfs_extents_clump(4000000, 1000000), 1015808);
    // Too small for a clump at all.
    EXPECT_EQ(hfs_extents_clump(300, 4194304), 0);
}

TEST(HfsNames, ClashingNames) {
    const std::string x31(31, 'x');
    const struct {
        std::string start;
        uint64_t step;
        std::string name;
    } cases[] = {
        {"abc", 0, "abc"},
        {"abc", 1, "abc_"},
        {"abc", 2, "abc__"},
        {"abc", 28, "abc" + std::string(28, '_')},
        {"abc", 29, "abc" + std::string(27, '_') + "1"},   // "_1" over the last two underscores
        {x31, 0, x31},
        {x31, 1, std::string(29, 'x') + "_1"},
        {x31, 9, std::string(29, 'x') + "_9"},
        {x31, 10, std::string(28, 'x') + "_10"},
        {x31, 99, std::string(28, 'x') + "_99"},
        {x31, 100, std::string(27, 'x') + "_100"},
        {std::string(30, 'y'), 1, std::string(30, 'y') + "_"},
        {std::string(30, 'y'), 2, std::string(29, 'y') + "_1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hfs_clash_name(c.start, c.step), c.name) << c.start << " " << c.step;
        EXPECT_LE(hfs_clash_name(c.start, c.step).size(), 31u);
    }
}

TEST(HfsParameters, NamesAndNumbers) {
    EXPECT_EQ(hfs_parameter("CTC=4", "CTC"), 4);
    EXPECT_EQ(hfs_parameter("CTC:4", "CTC"), 4);   // any one separator
    EXPECT_EQ(hfs_parameter("CTC_LOOP=8,CTC=3", "CTC"), 3);
    EXPECT_EQ(hfs_parameter("CTC_LOOP=8", "CTC"), 0);
    EXPECT_EQ(hfs_parameter("CTC_LOOP=8", "CTC_LOOP"), 8);
    EXPECT_EQ(hfs_parameter("CTC=4,MAX_XTCSIZE=1048576", "MAX_XTCSIZE"), 1048576);
    EXPECT_EQ(hfs_parameter("XCTC=5", "CTC"), 0);
    EXPECT_EQ(hfs_parameter("CTC=", "CTC"), 0);
    EXPECT_EQ(hfs_parameter("CTC=-3", "CTC"), 0);
    EXPECT_EQ(hfs_parameter("", "CTC"), 0);
    EXPECT_EQ(hfs_parameter("CTC=99999999999999999999", "CTC"), INT_MAX);
}

TEST(HfsAutoStart, BootBlockBytes) {
    uint8_t block[1024] = {};
    EXPECT_TRUE(write_autostart(block, "Start Me"));
    const uint8_t want[] = {0x00, 0x6A, 0x70, 0x68, 8, 'S', 't', 'a', 'r', 't', ' ', 'M', 'e'};
    EXPECT_EQ(std::memcmp(block + 106, want, sizeof want), 0);
    EXPECT_EQ(block[105], 0);
    EXPECT_EQ(block[106 + sizeof want], 0);
    EXPECT_TRUE(write_autostart(block, std::string(11, 'a')));
    uint8_t untouched[1024] = {};
    EXPECT_FALSE(write_autostart(untouched, std::string(12, 'a')));
    EXPECT_EQ(untouched[110], 0);
}

// A tree of files whose data the layout has placed one after the other.
struct placed_tree : test::hand_tree {
    std::vector<hfs_entry_info> infos = std::vector<hfs_entry_info>(16);
    std::size_t used = 0;

    file_node* place(dir_node* d, const std::string& name, uint32_t size, bool hfs, uint32_t inode = 0) {
        file_node* e = add_file(d, name, size, "", inode);
        if (hfs) e->set_hfs_entry(&infos.at(used++));
        pending_file p;
        p.entry = e;
        p.size = size;
        p.extent = ctx.next_free_sector;
        e->start_sector = ctx.next_free_sector;
        set_32_both(e->isorec.extent, ctx.next_free_sector);
        ctx.next_free_sector += (size + 2047) / 2048;
        ctx.state<writer_state>().pending_files.push_back(p);
        return e;
    }
};

TEST(HfsLayout, PlacementPutsFilesOnAllocationBlocks) {
    placed_tree t;
    t.ctx.next_free_sector = 101;   // the first file-data sector
    t.ctx.state<writer_state>().first_file_sector = 101;
    file_node* a = t.place(t.root, "A", 3000, true);
    file_node* b = t.place(t.root, "B", 100, false);
    file_node* c = t.place(t.root, "C", 4097, true);
    // A hard link of B that shares its data.
    file_node* link = t.add_file(t.root, "LINK", 100, "", static_cast<uint32_t>(b->inode));
    link->start_sector = b->start_sector;
    set_32_both(link->isorec.extent, b->start_sector);
    t.ctx.state<writer_state>().shared.push_back({link, 1});

    EXPECT_EQ(pending_blocks_for_hfs(t.ctx, 4096), 8 + 8 + 16);
    // 16 header blocks and 101 sectors: (16 + 404) x 512 rounded up to
    // 4096 is 53 x 4096 = 106 sectors, less the 4 sectors of the header.
    ASSERT_TRUE(place_planned_files(t.ctx, hfs_placement(0, 4096, 16)).ok());
    const uint32_t end = t.ctx.next_free_sector;
    EXPECT_EQ(a->start_sector, 102u);
    EXPECT_EQ(b->start_sector, 104u);
    EXPECT_EQ(c->start_sector, 106u);
    EXPECT_EQ(end, 110u);
    EXPECT_EQ(get_32_le(c->isorec.extent), 106u);
    EXPECT_EQ(link->start_sector, 104u);
    EXPECT_EQ(get_32_le(link->isorec.extent), 104u);
    const std::vector<pending_file>& p = t.ctx.state<writer_state>().pending_files;
    EXPECT_EQ(p[0].pad_sectors, 0u);
    EXPECT_EQ(p[1].pad_sectors, 1u);
    EXPECT_EQ(p[2].pad_sectors, 1u);   // 4097 bytes: 3 sectors of data, 4 of allocation
    EXPECT_EQ(p[2].extent, 106u);
}

TEST(HfsLayout, PaddingFileAndFileCountLimit) {
    placed_tree t;
    t.ctx.next_free_sector = 250;   // 1000 blocks
    EXPECT_EQ(append_padding_file(t.ctx, 600).value(), 600);
    EXPECT_EQ(t.ctx.next_free_sector, 400u);
    const pending_file& pad = t.ctx.state<writer_state>().pending_files.back();
    EXPECT_TRUE(pad.zeros);
    EXPECT_EQ(pad.size, 600u * 512);
    EXPECT_EQ(pad.extent, 250u);
    EXPECT_EQ(pad.entry, nullptr);
    EXPECT_EQ(append_padding_file(t.ctx, 6).value(), 8);   // whole sectors
    EXPECT_EQ(t.ctx.next_free_sector, 402u);

    t.ctx.state<writer_state>().pending_files.resize(65535);
    EXPECT_GE(pending_blocks_for_hfs(t.ctx, 2048), 0);
    t.ctx.state<writer_state>().pending_files.resize(65536);
    EXPECT_EQ(pending_blocks_for_hfs(t.ctx, 2048), -1);
}

const uint8_t* entry_at(const std::vector<uint8_t>& label, std::size_t at) { return label.data() + at; }

void expect_entry(const std::vector<uint8_t>& label, std::size_t at, uint32_t entries, uint32_t first, uint32_t count,
                  const char* name, const char* type) {
    const uint8_t* p = entry_at(label, at);
    SCOPED_TRACE(at);
    EXPECT_EQ(std::memcmp(p, "PM\0\0", 4), 0);
    EXPECT_EQ(get_32_be(p + 4), entries);
    EXPECT_EQ(get_32_be(p + 8), first);
    EXPECT_EQ(get_32_be(p + 12), count);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 16)), name);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 48)), type);
    EXPECT_EQ(get_32_be(p + 80), 0u);
    EXPECT_EQ(get_32_be(p + 84), count);
    EXPECT_EQ(get_32_be(p + 88), 0x33u);
}

TEST(AppleLabel, MapWithoutDriver) {
    std::vector<uint8_t> label(HFS_LABEL_BYTES, 0);
    apple_label_values v;
    v.device_sectors = 1000;
    v.hfs_blocks = 4 * (1000 - 4);
    v.volume_name = "CDROM";
    write_apple_label(label.data(), v);
    const uint8_t ddm[] = {'E', 'R', 0x02, 0x00, 0x00, 0x00, 0x0F, 0xA0, 0x00, 0x01, 0x00, 0x01};
    EXPECT_EQ(std::memcmp(label.data(), ddm, sizeof ddm), 0);
    expect_entry(label, 512, 2, 1, 2, "Apple", "Apple_partition_map");
    expect_entry(label, 1024, 2, 16, 3984, "CDROM", "Apple_HFS");
    for (std::size_t i = 1536; i < label.size(); ++i) ASSERT_EQ(label[i], 0) << i;
    for (std::size_t i = 12; i < 512; ++i) ASSERT_EQ(label[i], 0) << i;
}

std::vector<uint8_t> boot_head() {
    std::vector<uint8_t> head(HFS_BOOT_HEAD, 0);
    head[0] = 'E';
    head[1] = 'R';
    set_16_be(&head[16], 1);    // one driver
    set_32_be(&head[18], 64);   // its block, to be replaced
    set_16_be(&head[22], 20);   // its size
    set_16_be(&head[24], 1);
    head[512] = 'P';
    head[513] = 'M';
    set_32_be(&head[512 + 8], 64);
    set_32_be(&head[512 + 12], 20);
    std::memcpy(&head[512 + 16], "Macintosh", 9);
    std::memcpy(&head[512 + 48], "Apple_Driver43", 14);
    set_32_be(&head[512 + 88], 0x7F);
    return head;
}

TEST(AppleLabel, DoubleMapWithDriver) {
    const std::vector<uint8_t> head = boot_head();
    std::vector<uint8_t> label(HFS_LABEL_BYTES, 0);
    apple_label_values v;
    v.device_sectors = 1005;
    v.driver_sector = 1000;
    v.hfs_blocks = 4 * (1005 - 4 - 5);
    v.volume_name = std::string(40, 'V');   // 32 bytes kept, no terminator
    v.boot_head = head.data();
    write_apple_label(label.data(), v);
    // The boot file's descriptor map with this disc's numbers.
    EXPECT_EQ(std::memcmp(label.data(), "ER", 2), 0);
    EXPECT_EQ(get_16_be(&label[2]), 2048u);
    EXPECT_EQ(get_32_be(&label[4]), 1005u);
    EXPECT_EQ(get_16_be(&label[16]), 1u);
    EXPECT_EQ(get_32_be(&label[18]), 1000u);
    EXPECT_EQ(get_16_be(&label[22]), 20u);
    // 2048-byte blocks: map, driver, HFS.
    expect_entry(label, 2048, 3, 1, 3, "Apple", "Apple_partition_map");
    EXPECT_EQ(std::memcmp(&label[4096], &head[512], 4), 0);
    EXPECT_EQ(get_32_be(&label[4096 + 4]), 3u);
    EXPECT_EQ(get_32_be(&label[4096 + 8]), 1000u);
    EXPECT_EQ(get_32_be(&label[4096 + 12]), 20u);
    EXPECT_EQ(std::memcmp(&label[4096 + 16], &head[512 + 16], 512 - 16), 0);
    EXPECT_EQ(std::memcmp(&label[6144 + 16], std::string(32, 'V').data(), 32), 0);
    EXPECT_EQ(get_32_be(&label[6144 + 8]), 16u);   // 512-byte units in every copy
    EXPECT_EQ(get_32_be(&label[6144 + 12]), 3984u);
    // 512-byte blocks: the same map, the driver at 4 blocks per sector.
    expect_entry(label, 512, 3, 1, 3, "Apple", "Apple_partition_map");
    EXPECT_EQ(get_32_be(&label[1024 + 8]), 4000u);
    EXPECT_EQ(get_32_be(&label[1024 + 4]), 3u);
    EXPECT_EQ(std::memcmp(&label[1024 + 48], "Apple_Driver43", 14), 0);
    EXPECT_EQ(get_32_be(&label[1536 + 8]), 16u);
    EXPECT_EQ(get_32_be(&label[1536 + 12]), 3984u);
    EXPECT_EQ(std::memcmp(&label[1536 + 48], "Apple_HFS", 10), 0);
}

TEST(AppleLabel, BootFileChecks) {
    std::vector<uint8_t> head = boot_head();
    uint8_t boot[HFS_BOOT_BLOCKS] = {0x4C, 0x4B};
    EXPECT_EQ(check_hfs_boot_file(head.data(), head.size(), boot, sizeof boot, 3072), hfs_boot_file_fault::none);
    EXPECT_EQ(check_hfs_boot_file(head.data(), head.size(), nullptr, 0, 5000), hfs_boot_file_fault::none);
    // Too short to hold both ends.
    EXPECT_EQ(check_hfs_boot_file(head.data(), head.size(), boot, sizeof boot, 3071),
              hfs_boot_file_fault::not_a_boot_file);
    EXPECT_EQ(check_hfs_boot_file(head.data(), 2047, boot, sizeof boot, 9999), hfs_boot_file_fault::not_a_boot_file);
    boot[1] = 0;
    EXPECT_EQ(check_hfs_boot_file(head.data(), head.size(), boot, sizeof boot, 9999),
              hfs_boot_file_fault::no_boot_block);
    head[560] = 'a';
    EXPECT_EQ(check_hfs_boot_file(head.data(), head.size(), nullptr, 0, 9999), hfs_boot_file_fault::not_a_boot_file);
    head = boot_head();
    head[513] = 'X';
    EXPECT_EQ(check_hfs_boot_file(head.data(), head.size(), nullptr, 0, 9999), hfs_boot_file_fault::not_a_boot_file);
}

TEST(PrepLabel, TableBytes) {
    uint8_t block[512];
    std::memset(block, 0x11, sizeof block);
    std::vector<prep_entry> entries(3);
    entries[0].chrp = true;
    entries[0].blocks = 0x1234567;   // the whole count is kept (more than 24 bits)
    entries[1].first_block = 400;
    entries[1].blocks = 3;
    entries[2].first_block = 0x100000000ULL;   // beyond 32 bits: the largest value
    entries[2].blocks = 7;
    write_prep_table(block, entries);
    const uint8_t chrp[16] = {0x80, 0xFF, 0xFF, 0xFF, 0x96, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x67, 0x45, 0x23, 0x01};
    const uint8_t prep[16] = {0x80, 0xFF, 0xFF, 0xFF, 0x41, 0xFF, 0xFF, 0xFF, 0x90, 0x01, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(std::memcmp(block + 446, chrp, 16), 0);
    EXPECT_EQ(std::memcmp(block + 462, prep, 16), 0);
    EXPECT_EQ(get_32_le(block + 478 + 8), 0xFFFFFFFFu);
    // The fourth entry keeps its bytes but gets the CHS filler.
    const uint8_t unused[16] = {0x11, 0xFF, 0xFF, 0xFF, 0x11, 0xFF, 0xFF, 0xFF,
                                0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
    EXPECT_EQ(std::memcmp(block + 494, unused, 16), 0);
    EXPECT_EQ(block[510], 0x55);
    EXPECT_EQ(block[511], 0xAA);
    EXPECT_EQ(block[445], 0x11);
}

TEST(PrepLabel, ChrpEntryHoldsTheWholeSessionCount) {
    // (session start, layout end in sectors) -> 512-byte blocks in the entry
    struct row {
        uint32_t first, end, blocks;
    };
    const row rows[] = {
        {0, 1000, 4000},
        {0, 0x3FFFFF, 0xFFFFFC},            // just below 2^24 blocks
        {0, 0x400000, 0x1000000},           // 2^24 blocks: needs the fourth byte
        {0, 4394558, 17578232},             // a 9 GB image
        {100000, 4494558, 17578232},        // counted from the session's first sector
        {0, 0x40000000, 0xFFFFFFFFu},       // more than the field holds: its largest value
    };
    for (const row& r : rows) {
        test_context ctx;
        ctx.opts.chrp_boot = 1;
        ctx.opts.verbose = 0;
        ctx.session_first_extent = r.first;
        ctx.next_free_sector = r.end;
        uint8_t block[512] = {};
        testing::internal::CaptureStderr();
        EXPECT_TRUE(make_prep_label(ctx, block).ok());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "CHRP boot partition 1\n");
        EXPECT_EQ(block[446 + 4], CHRP_PARTITION_TYPE) << r.end;
        EXPECT_EQ(get_32_le(block + 446 + 8), 0u) << r.end;
        EXPECT_EQ(get_32_le(block + 446 + 12), r.blocks) << r.end;
    }
}

}  // namespace
}  // namespace talvane
