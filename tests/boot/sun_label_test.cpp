// Sun labels: the partition list rules, the cylinder map, the SPARC label
// fields and checksum, the Solaris x86 VTOC and its PC partition entry, and
// the refusals of the list and the boot files, returned with their status
// and text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "boot/boot_state.h"
#include "boot/sun_label.h"
#include "core/encoding.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

// Follows a Sun boot list through its three steps: split_sun_boot_list puts the paths into slots,
// complete_sun_partition_map turns file sizes into cylinders, and the label builders write the
// finished layout as bytes. The steps must run in that order on one sun_boot_layout, since each
// reads what the one before stored there. Most tests set file_size by hand to skip the disk; the
// test of refusals goes through real files. A cylinder is 640 blocks, 160 sectors or 327680 bytes,
// and most expected numbers follow from that.
sun_boot_layout split_ok(sun_label_kind kind, const std::string& text) {
    sun_boot_layout layout;
    int bad = -1;
    EXPECT_EQ(split_sun_boot_list(kind, text, layout, bad), sun_list_fault::none) << text;
    return layout;
}

// Independent check of the label checksum: the XOR of all 256 words is 0.
uint16_t xor_of_words(const uint8_t* label) {
    uint16_t x = 0;
    // Words are read high byte first, yet the test also serves the little-endian x86 label:
    // swapping the bytes of every word swaps the bytes of the XOR, and 0 stays 0.
    for (int i = 0; i < 512; i += 2) x ^= static_cast<uint16_t>(label[i] << 8 | label[i + 1]);
    return x;
}

TEST(SunBootList, SlotRules) {
    struct row {
        sun_label_kind kind;
        const char* text;
        sun_list_fault fault;
        int bad_slot;
    };
    // A SPARC list starts at slot 1, so seven names fit and an eighth is too many. An x86 list
    // starts at slot 0 and must leave 1 and 2 empty, so eight items fit. The repeat mark "..."
    // must come last on SPARC; on x86 it is refused here because it falls on slot 1.
    const row rows[] = {
        {sun_label_kind::sparc, "a,b,c,d,e,f,g", sun_list_fault::none, -1},
        {sun_label_kind::sparc, "a,b,c,d,e,f,g,h", sun_list_fault::too_many, -1},
        {sun_label_kind::sparc, "a,...", sun_list_fault::none, -1},
        {sun_label_kind::sparc, "a,...,b", sun_list_fault::too_many, -1},
        {sun_label_kind::x86, "u,,,a,b,c,d,e", sun_list_fault::none, -1},
        {sun_label_kind::x86, "u,,,a,b,c,d,e,f", sun_list_fault::too_many, -1},
        {sun_label_kind::x86, "u,x", sun_list_fault::reserved_slot, 1},
        {sun_label_kind::x86, "u,,x", sun_list_fault::reserved_slot, 2},
        {sun_label_kind::x86, "u,...", sun_list_fault::reserved_slot, 1},
    };
    for (const row& r : rows) {
        sun_boot_layout layout;
        int bad = -1;
        EXPECT_EQ(split_sun_boot_list(r.kind, r.text, layout, bad), r.fault) << r.text;
        // The slot number is compared just for this fault, the one whose message names a
        // partition.
        if (r.fault == sun_list_fault::reserved_slot) {
            EXPECT_EQ(bad, r.bad_slot) << r.text;
        }
    }
    // An empty item leaves its slot empty and does not pull the later ones forward: "c" stays in
    // slot 3.
    sun_boot_layout sparc = split_ok(sun_label_kind::sparc, "a,,c");
    EXPECT_EQ(sparc.slots[0].path, "");
    EXPECT_EQ(sparc.slots[1].path, "a");
    EXPECT_EQ(sparc.slots[2].path, "");
    EXPECT_EQ(sparc.slots[3].path, "c");
    sun_boot_layout x86 = split_ok(sun_label_kind::x86, "u,,,a");
    EXPECT_EQ(x86.slots[0].path, "u");
    EXPECT_EQ(x86.slots[3].path, "a");
}

TEST(SunBootList, RefusalsAreReturned) {
    char pattern[] = "/tmp/talvane-sun-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string image = dir + "/boot.img";
    std::ofstream(image, std::ios::binary) << std::string(5000, 'b');
    const std::string missing = dir + "/missing.img";
    const std::string p = program_name() + ": ";
    struct row {
        const char* sparc;
        const char* x86;
        std::string list;
        int status;
        std::string text;
    };
    // The first two rows give a complete list that is refused for its form. The last two name a
    // file that is missing or is a directory, and expect the errno value itself as the status.
    const row rows[] = {
        {"a,b,c,d,e,f,g,h", nullptr, "", 255, p + "Too many boot partitions.\n"},
        {nullptr, "u,x", "", 255, p + "Partition 1 may not have a filename.\n"},
        {nullptr, nullptr, missing, ENOENT, p + std::strerror(ENOENT) + ". Cannot access '" + missing + "'.\n"},
        {nullptr, nullptr, dir, EISDIR, p + std::strerror(EISDIR) + ". Cannot access '" + dir + "'.\n"},
    };
    for (const row& r : rows) {
        test_context ctx;
        if (r.sparc) ctx.opts.sparc_boot = r.sparc;
        if (r.x86) ctx.opts.sunx86_boot = r.x86;
        // The good image comes first, so the refusal must come from the second item of the list.
        if (!r.list.empty()) ctx.opts.sparc_boot = image + "," + r.list;
        const result<> got = read_sun_boot_list(ctx);
        // The test stops here on an unexpected success, because error() is read next.
        ASSERT_FALSE(got.ok()) << r.text;
        EXPECT_EQ(got.error().status & 0xff, r.status) << r.text;
        EXPECT_EQ(got.error().text, r.text);
    }
    test_context ctx;
    ctx.opts.sparc_boot = image;
    ASSERT_TRUE(read_sun_boot_list(ctx).ok());
    // A single SPARC name lands in slot 1, and reading the list records the file's size in bytes.
    EXPECT_EQ(ctx.state<boot_state>().sun.slots[1].file_size, 5000u);

    // -generic-boot: a file that cannot be opened, or read.
    ctx.opts.generic_boot = missing;
    result<> generic = check_generic_boot_file(ctx);
    ASSERT_FALSE(generic.ok());
    EXPECT_EQ(generic.error().status, ENOENT);
    EXPECT_EQ(generic.error().text, p + std::strerror(ENOENT) + ". Cannot open '" + missing + "'.\n");
    // A directory can be opened for reading but the read itself fails with EISDIR, so this reaches
    // the read error and not the refusal to open.
    ctx.opts.generic_boot = dir;
    generic = check_generic_boot_file(ctx);
    ASSERT_FALSE(generic.ok());
    EXPECT_EQ(generic.error().status, EISDIR);
    EXPECT_EQ(generic.error().text, p + std::strerror(EISDIR) + ". Read error on '" + dir + "'.\n");
    ctx.opts.generic_boot = image;
    EXPECT_TRUE(check_generic_boot_file(ctx).ok());
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {}
}

TEST(SunPartitionMap, OneImageTakesOneCylinder) {
    sun_boot_layout layout = split_ok(sun_label_kind::sparc, "boot.img");
    // 100000 bytes are less than one cylinder of 327680, and a partition takes whole cylinders.
    layout.slots[1].file_size = 100000;
    // A file system of 200 sectors: two cylinders, 120 sectors of pad.
    const uint32_t added = complete_sun_partition_map(layout, 200);
    // The return value counts the sectors added after the file system: 120 to round 200 up to 320,
    // plus 160 for the image's cylinder.
    EXPECT_EQ(added, 120u + 160u);
    EXPECT_EQ(layout.slots[0].first_cylinder, 0u);
    EXPECT_EQ(layout.slots[0].blocks, 2u * 640);
    EXPECT_EQ(layout.slots[1].first_cylinder, 2u);
    EXPECT_EQ(layout.slots[1].blocks, 640u);
    EXPECT_EQ(layout.slots[1].tag, SUN_TAG_ROOT);
    EXPECT_EQ(layout.slots[1].flag, SUN_FLAG_READ_ONLY);
    EXPECT_EQ(layout.slots[2].blocks, 0u);
    // A file system that ends on a cylinder boundary needs no pad.
    sun_boot_layout exact = split_ok(sun_label_kind::sparc, "boot.img");
    // One byte more than a cylinder holds, so the image must round up to a second one.
    exact.slots[1].file_size = 327681;   // two cylinders
    EXPECT_EQ(complete_sun_partition_map(exact, 320), 320u);
    EXPECT_EQ(exact.slots[1].blocks, 1280u);
}

TEST(SunPartitionMap, RepeatCopiesThePreviousImage) {
    sun_boot_layout layout = split_ok(sun_label_kind::sparc, "a,...");
    // 700000 / 327680 is about 2.1, rounded up to three.
    layout.slots[1].file_size = 700000;   // three cylinders
    const uint32_t added = complete_sun_partition_map(layout, 160);
    EXPECT_EQ(added, 3u * 160);           // the repeats add nothing
    // The repeated slots point at the same cylinders as slot 1 instead of each getting its own
    // copy, so they share one start and one size.
    for (int s = 2; s < SUN_SLOTS; ++s) {
        EXPECT_EQ(layout.slots[s].first_cylinder, 1u) << s;
        EXPECT_EQ(layout.slots[s].blocks, 3u * 640) << s;
        EXPECT_EQ(layout.slots[s].tag, SUN_TAG_ROOT) << s;
    }
}

TEST(SunPartitionMap, X86SlotsFollowTheFileSystem) {
    sun_boot_layout layout = split_ok(sun_label_kind::x86, "u,,,a");
    layout.slots[0].file_size = 1;
    // Exactly two cylinders, which must not be rounded up to three.
    layout.slots[3].file_size = 327680 * 2;
    const uint32_t added = complete_sun_partition_map(layout, 1000);   // 7 cylinders
    // The file system's 1000 sectors grow to 1120, a pad of 120. The single byte in slot 0 takes a
    // full cylinder of 160 sectors, and slot 3 takes 320.
    EXPECT_EQ(added, 120u + 160u + 320u);
    EXPECT_EQ(layout.slots[1].first_cylinder, 0u);   // the file system
    EXPECT_EQ(layout.slots[1].blocks, 7u * 640);
    // Slot order is not disk order: the file system in slot 1 has cylinders 0 to 6, slot 0 follows
    // at 7 and slot 3 has 8 and 9. That makes ten cylinders, which slot 2 spans.
    EXPECT_EQ(layout.slots[0].first_cylinder, 7u);
    EXPECT_EQ(layout.slots[3].first_cylinder, 8u);
    EXPECT_EQ(layout.slots[2].tag, SUN_TAG_BACKUP);   // the whole disk
    EXPECT_EQ(layout.slots[2].blocks, 10u * 640);
    EXPECT_EQ(layout.total_cylinders, 10u);
}

TEST(SparcLabel, FieldsAndChecksum) {
    sun_boot_layout layout = split_ok(sun_label_kind::sparc, "a");
    layout.slots[1].file_size = 5;
    // 480 sectors are exactly three cylinders, so the file system needs no pad and the image
    // starts at cylinder 3.
    complete_sun_partition_map(layout, 480);
    uint8_t l[512];
    build_sparc_label(l, layout, "");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(l)), DEFAULT_SPARC_LABEL);
    EXPECT_EQ(get_32_be(l + 128), 1u);
    EXPECT_EQ(get_16_be(l + 140), 8u);
    // Tag and flag are two bytes each, four bytes for a slot: slot 0 is at 142 and slot 1 at 146.
    EXPECT_EQ(get_16_be(l + 142), 4u);
    EXPECT_EQ(get_16_be(l + 144), 0x10u);
    EXPECT_EQ(get_16_be(l + 146), 2u);
    EXPECT_EQ(get_16_be(l + 148), 0x10u);
    EXPECT_EQ(get_32_be(l + 188), 0x600DDEEEu);
    EXPECT_EQ(get_16_be(l + 420), 350u);
    EXPECT_EQ(get_16_be(l + 422), 2048u);
    EXPECT_EQ(get_16_be(l + 430), 1u);
    EXPECT_EQ(get_16_be(l + 432), 2048u);
    // One head of 640 sectors makes a cylinder 640 blocks. The partition map uses the same size,
    // and the two must agree or the start cylinders below would point elsewhere.
    EXPECT_EQ(get_16_be(l + 436), 1u);
    EXPECT_EQ(get_16_be(l + 438), 640u);
    // Start cylinder and block count are four bytes each, eight for a slot: slot 0 is at 444 and
    // slot 1 at 452.
    EXPECT_EQ(get_32_be(l + 444), 0u);
    EXPECT_EQ(get_32_be(l + 448), 3u * 640);
    EXPECT_EQ(get_32_be(l + 452), 3u);
    EXPECT_EQ(get_32_be(l + 456), 640u);
    EXPECT_EQ(get_16_be(l + 508), 0xDABEu);
    EXPECT_EQ(xor_of_words(l), 0);

    // A label text of more than 128 bytes keeps its first 128.
    build_sparc_label(l, layout, std::string(200, 'x'));
    // The length is given because a text that fills the field has no terminating zero. The check
    // of offset 128 after it shows that the text did not run into the next field.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(l), 128), std::string(128, 'x'));
    EXPECT_EQ(get_32_be(l + 128), 1u);
    EXPECT_EQ(xor_of_words(l), 0);
}

TEST(SunX86Label, VtocAndPartitionEntry) {
    sun_boot_layout layout = split_ok(sun_label_kind::x86, "u");
    layout.slots[0].file_size = 10;
    // 300 sectors round up to 320, two cylinders, and the ten bytes of u take a third.
    complete_sun_partition_map(layout, 300);   // 2 cylinders + 1 for u
    uint8_t v[512];
    build_sunx86_vtoc(v, layout, "my label");
    // The fields here are little-endian, unlike those of the SPARC label.
    EXPECT_EQ(get_32_le(v + 12), 0x600DDEEEu);
    EXPECT_EQ(get_32_le(v + 16), 1u);
    EXPECT_EQ(get_16_le(v + 28), 512u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(v + 328)), "my label");
    // slot 0 (u) at cylinder 2: block 1280 of the disc, 1279 of the partition
    EXPECT_EQ(get_16_le(v + 72), 2u);
    // Slot records are 12 bytes from offset 72: tag and flag of two bytes each, then start and
    // size of four bytes each. Starts count from the partition, which begins at block 1 of the
    // disc, so one is subtracted.
    EXPECT_EQ(get_32_le(v + 76), 1279u);
    EXPECT_EQ(get_32_le(v + 80), 640u);
    // slot 1, the file system, from the partition's start
    EXPECT_EQ(get_16_le(v + 84), 4u);
    EXPECT_EQ(get_32_le(v + 88), 0u);
    // The file system begins at block 0 of the disc, before the partition does. Its start
    // therefore stays 0 and its size loses that block: 1280 - 1.
    EXPECT_EQ(get_32_le(v + 92), 1279u);
    // slot 2, the whole disk
    EXPECT_EQ(get_16_le(v + 96), 5u);
    // The whole disk loses the same first block: 1920 - 1 = 1919, which is also the size in the PC
    // partition entry below.
    EXPECT_EQ(get_32_le(v + 104), 3u * 640 - 1);
    EXPECT_EQ(get_32_le(v + 456), 2048u);
    EXPECT_EQ(get_32_le(v + 468), 1u);
    EXPECT_EQ(get_32_le(v + 472), 640u);
    EXPECT_EQ(get_16_le(v + 482), 350u);
    EXPECT_EQ(get_16_le(v + 508), 0xDABEu);
    EXPECT_EQ(xor_of_words(v), 0);

    // The 64 bytes of the table and the two signature bytes: the part of a boot record from offset
    // 446 to its end.
    uint8_t t[66];
    build_sunx86_partition_table(t, layout);
    // Active, start block 1 (CHS 0/0/2), type 0x82, 1919 blocks; the end
    // CHS is that of block 1919 in a 255-head, 63-sector geometry.
    const uint8_t entry[16] = {0x80, 0x00, 0x02, 0x00, 0x82, 0, 0, 0,
                               0x01, 0x00, 0x00, 0x00, 0x7f, 0x07, 0x00, 0x00};
    uint8_t end_chs[3];
    put_chs(end_chs, 1919);
    // 1919 is 30 * 63 + 29, so the head is 30 and the sector, which counts from 1, is 30 as well,
    // in cylinder 0.
    EXPECT_EQ(end_chs[0], 1919 / 63 % 255);
    EXPECT_EQ(end_chs[1], 1919 % 63 + 1);
    EXPECT_EQ(end_chs[2], 0);
    EXPECT_EQ(std::memcmp(t, entry, 5), 0);
    EXPECT_EQ(std::memcmp(t + 5, end_chs, 3), 0);
    EXPECT_EQ(std::memcmp(t + 8, entry + 8, 8), 0);
    // The three other entries must be empty.
    for (int i = 16; i < 64; ++i) EXPECT_EQ(t[i], 0) << i;
    EXPECT_EQ(t[64], 0x55);
    EXPECT_EQ(t[65], 0xAA);
}

TEST(SunX86Label, ChsPastCylinder1023IsTheOverflowMarker) {
    uint8_t p[3];
    // The first block of cylinder 1024, the first that ten bits cannot hold. The marker reads as
    // head 254, sector 63, cylinder 1023.
    put_chs(p, 1024u * 255 * 63);
    EXPECT_EQ(p[0], 0xFE);
    EXPECT_EQ(p[1], 0xFF);
    EXPECT_EQ(p[2], 0xFF);
    put_chs(p, 1023u * 255 * 63);   // cylinder 1023: high bits in the sector byte
    EXPECT_EQ(p[0], 0);
    // Sector 1 with the two high cylinder bits set gives 0xC1. Cylinder 1023 is thus still written
    // as a real address, and the marker begins one cylinder later.
    EXPECT_EQ(p[1], 0xC1);
    EXPECT_EQ(p[2], 0xFF);
}

}  // namespace
}  // namespace talvane
