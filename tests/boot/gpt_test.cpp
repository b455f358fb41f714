// The GUID partition table and the partition plan of hybrid images: GUID
// texts, type pairs, derived GUIDs, header and entry bytes with their
// CRCs, and which MBR entries and GPT partitions each layout gets.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/gpt.h"
#include "boot/hybrid_mbr.h"

namespace talvane {
namespace {

// Checks the partition code against hand-written bytes and numbers instead of against its own
// output. The GUID tests come first because the later ones use parsed, named and derived GUIDs as
// input. sample_disk() feeds the two table writers, whose buffers are read back here at fixed
// offsets through le32 and le64. hybrid_facts() feeds plan_disk, and the tests change single facts
// before planning. Facts count 2048-byte sectors while plans and tables count 512-byte blocks,
// hence the factor of 4 in the expected values. The tests share no state and may run in any order.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
// The high word is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }

TEST(gpt, guid_texts) {
    // The EFI system partition type, on disk: the first three fields little-endian.
    const uint8_t esp[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                             0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
    // Comparing with bytes written out by hand pins the stored order: C12A7328 becomes 28 73 2A
    // C1, while the last eight bytes keep the order of the text.
    EXPECT_EQ(std::memcmp(GPT_TYPE_EFI_SYSTEM.data(), esp, 16), 0);
    // Lower-case digits must parse too; guid_text below gives upper case.
    auto g = parse_guid("c12a7328-f81f-11d2-ba4b-00a0c93ec93b");
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(*g, GPT_TYPE_EFI_SYSTEM);
    EXPECT_EQ(guid_text(GPT_TYPE_BASIC_DATA), "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    EXPECT_EQ(guid_text(*parse_guid("0FC63DAF-8483-4772-8E79-3D69D8477DE4")), "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
    // The bad texts include one digit short (35 characters), one digit over (37), a hyphen shifted
    // by one place at the right total length of 36, a letter that is no hex digit, a plus sign
    // where a hyphen belongs, and braces.
    for (const char* bad : {"", "0xef", "C12A7328-F81F-11D2-BA4B-00A0C93EC93", "C12A7328-F81F-11D2-BA4B-00A0C93EC93BB",
                            "C12A7328F-81F-11D2-BA4B-00A0C93EC93B", "G12A7328-F81F-11D2-BA4B-00A0C93EC93B",
                            "C12A7328-F81F-11D2-BA4B+00A0C93EC93B", "{C12A7328-F81F-11D2-BA4B-00A0C93EC93B}"}) {
        EXPECT_FALSE(parse_guid(bad).has_value()) << bad;
    }
}

TEST(gpt, type_pairs) {
    EXPECT_EQ(gpt_type_for_mbr_type(0xEF), GPT_TYPE_EFI_SYSTEM);
    EXPECT_EQ(gpt_type_for_mbr_type(0x83), GPT_TYPE_LINUX_DATA);
    EXPECT_EQ(gpt_type_for_mbr_type(0x82), GPT_TYPE_LINUX_SWAP);
    // The mapping is not one to one: 0x0C becomes basic data, but basic data goes back as 0x07, so
    // a round trip can change the MBR type.
    EXPECT_EQ(gpt_type_for_mbr_type(0x0C), GPT_TYPE_BASIC_DATA);
    EXPECT_EQ(mbr_type_for_gpt_type(GPT_TYPE_EFI_SYSTEM), 0xEF);
    EXPECT_EQ(mbr_type_for_gpt_type(GPT_TYPE_LINUX_DATA), 0x83);
    EXPECT_EQ(mbr_type_for_gpt_type(GPT_TYPE_LINUX_SWAP), 0x82);
    EXPECT_EQ(mbr_type_for_gpt_type(GPT_TYPE_BASIC_DATA), 0x07);
    // A GUID that has none of the pairs above still needs an MBR type, and gets 0xDA.
    EXPECT_EQ(mbr_type_for_gpt_type(*parse_guid("21686148-6449-6E6F-744E-656564454649")), 0xDA);
}

TEST(gpt, derived_guids_are_fixed_and_distinct) {
    // The same seed and number must give the same GUID, so that equal input gives an equal image;
    // a change in either one must change it.
    EXPECT_EQ(derived_guid(42, 0), derived_guid(42, 0));
    EXPECT_NE(derived_guid(42, 0), derived_guid(42, 1));
    EXPECT_NE(derived_guid(42, 0), derived_guid(43, 0));
    const disk_guid g = derived_guid(7, 3);
    // The version sits in the top four bits of the third field. That field is stored little-endian
    // in bytes 6 and 7, so its high byte is byte 7.
    EXPECT_EQ(g[7] >> 4, 8);          // version 8
    EXPECT_EQ(g[8] & 0xC0, 0x80);     // variant 10
}

TEST(gpt, crc_is_zlibs) {
    const char* text = "123456789";
    // 0xCBF43926 is the well-known check value of CRC-32 for these nine digits; the length leaves
    // out the string's terminating zero.
    EXPECT_EQ(gpt_crc32(reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
}

// A 4 MiB disk: 8192 blocks of 512 bytes. Its one partition has index 1, not 0, so the test can
// tell whether the index picks the entry or partitions are simply packed from the front.
gpt_disk sample_disk() {
    gpt_disk d;
    d.blocks = 8192;
    d.disk = derived_guid(1, 0);
    gpt_partition p;
    p.index = 1;
    p.type = GPT_TYPE_EFI_SYSTEM;
    p.unique = derived_guid(1, 2);
    p.first_block = 2048;
    p.last_block = 4095;
    p.name = "EFI boot image";
    d.partitions.push_back(p);
    return d;
}

TEST(gpt, header_and_entries) {
    const gpt_disk d = sample_disk();
    // The 0xAA filling exposes bytes the writer leaves untouched. Block 0, the header and the
    // 16384 bytes of entries make 17408 bytes, or eight and a half sectors, so part of the last
    // sector is a tail.
    std::vector<uint8_t> primary(std::size_t(GPT_PRIMARY_SECTORS) * 2048, 0xAA);
    fill_primary_gpt(primary.data(), d);
    // The writer clears block 0, so MBR bytes put into this buffer beforehand would be lost.
    EXPECT_EQ(std::vector<uint8_t>(primary.begin(), primary.begin() + 512), std::vector<uint8_t>(512, 0));
    const uint8_t* h = primary.data() + 512;
    // Signature, revision 1.0 and header size 0x5c, which is the 92 bytes the header CRC covers.
    EXPECT_EQ(std::memcmp(h, "EFI PART\0\0\1\0\x5c\0\0\0", 16), 0);
    EXPECT_EQ(le64(h + 24), 1u);
    EXPECT_EQ(le64(h + 32), 8191u);
    // Blocks 0 to 33 are taken by the MBR, the header and 32 blocks of entries, so 34 is the first
    // usable block. The same 33 blocks of table at the end make 8158 the last.
    EXPECT_EQ(le64(h + 40), 34u);
    EXPECT_EQ(le64(h + 48), 8192u - 34);
    EXPECT_EQ(std::memcmp(h + 56, d.disk.data(), 16), 0);
    EXPECT_EQ(le64(h + 72), 2u);
    EXPECT_EQ(le32(h + 80), 128u);
    EXPECT_EQ(le32(h + 84), 128u);
    const uint8_t* entries = primary.data() + 1024;
    // The CRC runs over the whole array of 128 entries, the empty ones included.
    EXPECT_EQ(le32(h + 88), crc32(0, entries, GPT_ENTRIES_BYTES));
    uint8_t copy[92];
    std::memcpy(copy, h, 92);
    // The header CRC is computed with its own field set to zero, so the check has to clear bytes
    // 16 to 19 in a copy first.
    std::memset(copy + 16, 0, 4);
    EXPECT_EQ(le32(h + 16), crc32(0, copy, 92));
    // Entry 2 (index 1); entry 1 is empty.
    EXPECT_EQ(std::vector<uint8_t>(entries, entries + 128), std::vector<uint8_t>(128, 0));
    const uint8_t* e = entries + 128;
    EXPECT_EQ(std::memcmp(e, GPT_TYPE_EFI_SYSTEM.data(), 16), 0);
    EXPECT_EQ(le64(e + 32), 2048u);
    // The last block is inclusive: 2048 to 4095 is 2048 blocks.
    EXPECT_EQ(le64(e + 40), 4095u);
    EXPECT_EQ(le64(e + 48), 0u);
    EXPECT_EQ(e[56], 'E');
    EXPECT_EQ(e[57], 0);
    // Names are stored as two-byte little-endian characters. "EFI boot image" has 14, so the last
    // one is number 13 and the zero after it is number 14.
    EXPECT_EQ(e[56 + 2 * 13], 'e');
    EXPECT_EQ(e[56 + 2 * 14], 0);
    // The tail of the last primary sector stays zero.
    EXPECT_EQ(std::vector<uint8_t>(primary.end() - 1024, primary.end()), std::vector<uint8_t>(1024, 0));

    std::vector<uint8_t> backup(std::size_t(GPT_BACKUP_SECTORS) * 2048, 0xAA);
    fill_backup_gpt(backup.data(), d);
    // The backup is laid out in reverse: the header takes the very last block and the entries lie
    // directly before it.
    const uint8_t* bh = backup.data() + backup.size() - 512;
    const uint8_t* be = bh - GPT_ENTRIES_BYTES;
    EXPECT_EQ(std::memcmp(be, entries, GPT_ENTRIES_BYTES), 0);
    // The two headers point at each other: this one gives its own place as 8191 and the other as
    // 1, the reverse of the primary. Its entries start at 8191 - 32 = 8159, right after the last
    // usable block.
    EXPECT_EQ(le64(bh + 24), 8191u);
    EXPECT_EQ(le64(bh + 32), 1u);
    EXPECT_EQ(le64(bh + 72), 8191u - 32);
    // The backup entries' first block is where the header says, counting from the image's end.
    EXPECT_EQ(uint64_t(be - backup.data()) / 512 + (8192 - backup.size() / 512), le64(bh + 72));
    EXPECT_EQ(std::vector<uint8_t>(static_cast<const uint8_t*>(backup.data()), be), std::vector<uint8_t>(std::size_t(be - backup.data()), 0));
}

disk_facts hybrid_facts() {
    disk_facts f;
    f.hybrid = true;
    f.gpt = true;
    f.boot_file_block = 108;
    f.disk_id = 0x12345678;
    f.seed = 99;
    // The volume ends where the backup table begins, so volume and backup together fill the 1024
    // sectors, or 4096 blocks.
    f.volume_sectors = 1024 - GPT_BACKUP_SECTORS;
    f.image_sectors = 1024;
    return f;
}

TEST(gpt, plan_without_efi) {
    const disk_plan p = plan_disk(hybrid_facts());
    ASSERT_TRUE(p.gpt);
    EXPECT_EQ(p.mbr[0].boot, 0x80);
    EXPECT_EQ(p.mbr[0].type, 0x17);
    // With a GPT the hybrid partition starts at block 64, behind the primary table in blocks 1 to
    // 33. Its size drops the same 64 blocks, so it still ends with the volume.
    EXPECT_EQ(p.mbr[0].start, 64u);
    EXPECT_EQ(p.mbr[0].blocks, 4u * (1024 - GPT_BACKUP_SECTORS) - 64);
    EXPECT_EQ(p.mbr[1].type, 0xEE);
    EXPECT_EQ(p.mbr[1].boot, 0);
    EXPECT_EQ(p.mbr[1].start, 1u);
    // The 0xEE entry covers just the primary header and entries, not the whole disk, since it
    // would otherwise overlap the first entry.
    EXPECT_EQ(p.mbr[1].blocks, 33u);
    EXPECT_EQ(p.mbr[2].blocks, 0u);
    ASSERT_EQ(p.table.partitions.size(), 1u);
    EXPECT_EQ(p.table.partitions[0].type, GPT_TYPE_BASIC_DATA);
    EXPECT_EQ(p.table.partitions[0].first_block, 64u);
    EXPECT_EQ(p.table.partitions[0].last_block, 4u * (1024 - GPT_BACKUP_SECTORS) - 1);
    EXPECT_EQ(p.table.blocks, 4096u);
}

TEST(gpt, an_efi_image_inside_leaves_the_larger_part) {
    // In the first row the image takes blocks 200 to 299, leaving 136 blocks before it (64 to 199)
    // and far more after. In the second it takes 3000 to 3099, leaving 2936 before it and fewer
    // than 1000 after.
    struct {
        uint32_t efi_block, efi_blocks;
        uint64_t first, last;
    } rows[] = {
        {200, 100, 300, 4u * (1024 - GPT_BACKUP_SECTORS) - 1},   // early: the part after it
        {3000, 100, 64, 2999},                                    // late: the part before it
    };
    for (const auto& r : rows) {
        disk_facts f = hybrid_facts();
        f.efi = true;
        f.efi_block = r.efi_block;
        f.efi_blocks = r.efi_blocks;
        const disk_plan p = plan_disk(f);
        ASSERT_EQ(p.table.partitions.size(), 2u);
        EXPECT_EQ(p.table.partitions[0].first_block, r.first);
        EXPECT_EQ(p.table.partitions[0].last_block, r.last);
        EXPECT_EQ(p.table.partitions[1].index, 1u);
        EXPECT_EQ(p.table.partitions[1].first_block, r.efi_block);
        EXPECT_EQ(p.mbr[0].start, r.first);
        EXPECT_EQ(p.mbr[0].blocks, r.last - r.first + 1);
        EXPECT_EQ(p.mbr[1].type, 0xEF);
        EXPECT_EQ(p.mbr[1].start, r.efi_block);
        // The EFI image takes the second MBR entry, which moves the 0xEE entry from there to the
        // third.
        EXPECT_EQ(p.mbr[2].type, 0xEE);
        // No two MBR entries overlap.
        for (int i = 0; i < 4; ++i)
            for (int j = i + 1; j < 4; ++j) {
                const mbr_partition &a = p.mbr[i], &b = p.mbr[j];
                // An entry of zero blocks is unused and occupies nothing, so it is left out of the
                // overlap check.
                if (!a.blocks || !b.blocks) continue;
                EXPECT_TRUE(a.start + a.blocks <= b.start || b.start + b.blocks <= a.start) << i << " " << j;
            }
    }
}

TEST(gpt, appended_partitions_keep_their_numbers) {
    disk_facts f = hybrid_facts();
    // Partition number 3 at sector 1024, 32 sectors long: in blocks that is 4096 and 128. The
    // number counts from 1, so it lands at GPT index 2 and MBR entry 2.
    f.appended.push_back({3, 0x83, GPT_TYPE_LINUX_DATA, 1024, 32});
    f.image_sectors = 2048;
    const disk_plan p = plan_disk(f);
    ASSERT_EQ(p.table.partitions.size(), 2u);
    EXPECT_EQ(p.table.partitions[1].index, 2u);
    EXPECT_EQ(p.table.partitions[1].first_block, 4096u);
    EXPECT_EQ(p.table.partitions[1].last_block, 4096u + 127);
    EXPECT_EQ(p.table.partitions[1].name, "Appended3");
    EXPECT_EQ(p.mbr[2].type, 0x83);
    EXPECT_EQ(p.mbr[2].start, 4096u);
    EXPECT_EQ(p.mbr[1].type, 0xEE);   // the first entry left

    // Without a GPT and without the hybrid: the appended partition alone.
    disk_facts plain;
    plain.appended.push_back({2, 0xEF, GPT_TYPE_EFI_SYSTEM, 512, 16});
    const disk_plan q = plan_disk(plain);
    EXPECT_FALSE(q.gpt);
    // The first entry stays empty instead of being filled by the appended partition, which keeps
    // number 2 and so sits in the second.
    EXPECT_EQ(q.mbr[0].blocks, 0u);
    EXPECT_EQ(q.mbr[1].type, 0xEF);
    EXPECT_EQ(q.mbr[1].start, 2048u);
    EXPECT_EQ(q.mbr[1].blocks, 64u);
    EXPECT_EQ(q.mbr[2].blocks + q.mbr[3].blocks, 0u);
}

}  // namespace
}  // namespace talvane
