// Alpha, HPPA, SGI and DEC boot block bytes and the DEC loader's ELF reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_blocks.h"
#include "boot/mipsel_elf.h"
#include "core/encoding.h"

namespace talvane {
namespace {

using bytes = std::vector<uint8_t>;

// Assembles the value from the last byte down to the first, so the result does not depend on the
// byte order or alignment rules of the host.
uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// The file is given as extent 100 and 1000 bytes. In 512-byte blocks that is a start of 100 * 4 =
// 400 and a count of 1, since the partial second block is dropped. The text is 37 characters long,
// which puts its terminating zero at byte 37.
TEST(AlphaBootBlock, CountIsRoundedDown) {
    bytes s(2048, 0);
    fill_alpha_fields(s.data(), {100, 1000});
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s.data())), "Linux/Alpha aboot for ISO filesystem.");
    EXPECT_EQ(s[37], 0);
    EXPECT_EQ(le64(&s[480]), 1u);
    EXPECT_EQ(le64(&s[488]), 400u);
    set_alpha_hppa_checksum(s.data());
    // The checksum is the plain sum of the first 63 little-endian quadwords, kept modulo 2^64 and
    // stored in the 64th, at byte 504.
    uint64_t sum = 0;
    for (int i = 0; i < 63; ++i) sum += le64(&s[8 * i]);
    EXPECT_EQ(le64(&s[504]), sum);
}

// Commas in the command line turn into spaces, including a trailing one. File positions are stored
// as byte offsets, extent times 2048, while sizes are stored unchanged. The first two files sit at
// bytes 8 to 23 and the other two at 232 to 247.
TEST(HppaBootBlock, HeaderAndCommandLine) {
    EXPECT_EQ(hppa_command_line("root=/dev/ram,console=ttyS0,"), "root=/dev/ram console=ttyS0 ");
    // A nonzero fill makes it visible which bytes the header leaves alone.
    bytes s(2048, 0xEE);
    std::array<boot_file_place, HPPA_FILE_COUNT> files{{{10, 1}, {20, 2}, {30, 3}, {40, 4}}};
    fill_hppa_header(s.data(), files, std::string(200, 'c'));
    const uint8_t magic[8] = {0x80, 0x00, 0x50, 0x41, 0x4C, 0x4F, 0x00, 0x04};
    EXPECT_EQ(std::memcmp(s.data(), magic, 8), 0);
    EXPECT_EQ(get_32_be(&s[8]), 10u * 2048);
    EXPECT_EQ(get_32_be(&s[12]), 1u);
    EXPECT_EQ(get_32_be(&s[16]), 20u * 2048);
    EXPECT_EQ(get_32_be(&s[20]), 2u);
    EXPECT_EQ(get_32_be(&s[232]), 30u * 2048);
    EXPECT_EQ(get_32_be(&s[236]), 3u);
    EXPECT_EQ(get_32_be(&s[240]), 40u * 2048);
    EXPECT_EQ(get_32_be(&s[244]), 4u);
    // The 200 characters are cut to 126, so the field starting at byte 24 ends with its zero at
    // byte 150.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&s[24]), 126), std::string(126, 'c'));
    EXPECT_EQ(s[150], 0);
    EXPECT_EQ(s[151], 0xEE);   // past the field: untouched
}

// The order of the calls matters. The Alpha text starts at byte 0 and would overwrite the HPPA
// magic and command line if it were written second, and the checksum has to come last because it
// covers the fields of both kinds. The Alpha block numbers at 480 and 488 lie beyond the HPPA
// fields and survive: 4096 bytes are 8 blocks, and extent 7 is block 28.
TEST(AlphaHppaBootBlock, BothKindsShareOneSector) {
    bytes s(2048, 0);
    fill_alpha_fields(s.data(), {7, 4096});
    std::array<boot_file_place, HPPA_FILE_COUNT> files{{{1, 1}, {2, 2}, {3, 3}, {4, 4}}};
    fill_hppa_header(s.data(), files, "x");
    set_alpha_hppa_checksum(s.data());
    EXPECT_EQ(s[0], 0x80);
    EXPECT_EQ(s[24], 'x');
    EXPECT_EQ(s[25], 0);   // the Alpha text is gone from the command line field
    EXPECT_EQ(s[37], 0);
    EXPECT_EQ(le64(&s[480]), 8u);
    EXPECT_EQ(le64(&s[488]), 28u);
    uint64_t sum = 0;
    for (int i = 0; i < 63; ++i) sum += le64(&s[8 * i]);
    EXPECT_EQ(le64(&s[504]), sum);
}

TEST(SgiVolumeHeader, FieldsDirectoryAndChecksum) {
    // The 0xAA fill shows that the builder clears the whole sector itself, including the unused
    // directory entries.
    bytes s(2048, 0xAA);
    std::vector<sgi_directory_file> files = {{"ip22kern", 400, 4096}, {"sashARCS_long", 408, 2048}};
    build_sgi_volume_header(s.data(), 1000, files);
    EXPECT_EQ(get_32_be(&s[0]), 0x0BE5A941u);
    // 1000 sectors give 125 here. The divisor 16384 is the product of the three fields checked
    // next, 1 * 32 * 512.
    EXPECT_EQ(get_16_be(&s[28]), (1000u * 2048 + 511) / 16384);
    EXPECT_EQ(get_16_be(&s[32]), 1u);
    EXPECT_EQ(get_16_be(&s[38]), 32u);
    EXPECT_EQ(get_16_be(&s[40]), 512u);
    EXPECT_EQ(get_32_be(&s[44]), 0x34u);
    // Directory entries are 16 bytes each from byte 72: 8 name bytes, then the block and the byte
    // count. A longer name is cut to 8 characters.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&s[72]), 8), "ip22kern");
    EXPECT_EQ(get_32_be(&s[80]), 400u);
    EXPECT_EQ(get_32_be(&s[84]), 4096u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&s[88]), 8), "sashARCS");   // no terminating zero
    EXPECT_EQ(get_32_be(&s[96]), 408u);
    EXPECT_EQ(get_32_be(&s[104]), 0u);   // third entry empty
    // 1000 sectors of 2048 bytes are 4000 blocks of 512.
    EXPECT_EQ(get_32_be(&s[408]), 4000u);
    EXPECT_EQ(get_32_be(&s[412]), 0u);
    EXPECT_EQ(get_32_be(&s[416]), 0u);
    EXPECT_EQ(get_32_be(&s[432]), 4000u);
    EXPECT_EQ(get_32_be(&s[440]), 6u);
    // The stored checksum brings the 32-bit big-endian words to a total of zero modulo 2^32.
    uint32_t sum = 0;
    for (int i = 0; i < 512; ++i) sum += get_32_be(&s[4 * i]);
    EXPECT_EQ(sum, 0u);
    for (std::size_t i = 512; i < s.size(); ++i) ASSERT_EQ(s[i], 0) << i;
}

// The block count of 2300000 * 4 = 9200000 still fits its 32-bit field. The 16-bit field at byte
// 28 would need 287500 and is held at 0xFFFF instead.
TEST(SgiVolumeHeader, LargeImagesKeepFullSizes) {
    bytes s(2048);
    const uint64_t sectors = 2300000;   // 4.7 GB: past 32-bit byte counts
    build_sgi_volume_header(s.data(), sectors, {});
    EXPECT_EQ(get_32_be(&s[408]), sectors * 4);
    EXPECT_EQ(get_16_be(&s[28]), 0xFFFFu);
}

// A small ELF32 little-endian MIPS executable with n program headers and
// its one segment at `offset` (file size `file_bytes`).
bytes make_elf(uint32_t offset, uint32_t file_bytes, int segments = 1, uint16_t machine = 8) {
    // The buffer ends exactly where the segment does, so cutting a single byte truncates the
    // segment.
    bytes f(offset + file_bytes, 0);
    std::memcpy(f.data(), "\x7f" "ELF", 4);
    f[4] = 1;
    f[5] = 1;
    f[6] = 1;
    set_16_le(&f[16], 2);
    set_16_le(&f[18], machine);
    set_32_le(&f[20], 1);
    set_32_le(&f[24], 0x80020010);   // entry
    set_32_le(&f[28], 52);           // program headers
    set_16_le(&f[42], 32);
    // Sets only the count. One program header is written whatever the number, so a count of 2
    // leaves the second one zeroed.
    set_16_le(&f[44], static_cast<uint32_t>(segments));
    set_32_le(&f[52], 1);            // PT_LOAD
    set_32_le(&f[56], offset);
    set_32_le(&f[60], 0x80020000);   // virtual address
    set_32_le(&f[68], file_bytes);
    return f;
}

// Offset 0x1000 is 8 blocks of 512 bytes, and 5000 bytes round up to 10 blocks. With the loader
// file at extent 100, the segment starts at block 100 * 4 + 8 = 408.
TEST(MipselLoader, ReadsTheSegment) {
    bytes f = make_elf(0x1000, 5000);
    mipsel_loader l;
    ASSERT_EQ(parse_mipsel_loader(f.data(), f.size(), l), mipsel_elf_status::ok);
    EXPECT_EQ(l.load_address, 0x80020000u);
    EXPECT_EQ(l.exec_address, 0x80020010u);
    EXPECT_EQ(l.offset_blocks, 8u);
    EXPECT_EQ(l.count_blocks, 10u);
    bytes s(2048, 0xFF);
    build_dec_boot_block(s.data(), l, 100);
    EXPECT_EQ(get_32_le(&s[0]), 0u);
    EXPECT_EQ(get_32_le(&s[8]), 0x0002757Au);
    EXPECT_EQ(get_32_le(&s[12]), 1u);
    EXPECT_EQ(get_32_le(&s[16]), 0x80020000u);
    EXPECT_EQ(get_32_le(&s[20]), 0x80020010u);
    EXPECT_EQ(get_32_le(&s[24]), 10u);
    EXPECT_EQ(get_32_le(&s[28]), 408u);
    for (std::size_t i = 32; i < s.size(); ++i) ASSERT_EQ(s[i], 0) << i;
}

// Each damaged file differs from a valid one in a single respect, so the status can be traced to
// that one check.
TEST(MipselLoader, Faults) {
    struct row {
        const char* what;
        bytes file;
        mipsel_elf_status status;
    };
    bytes big_endian = make_elf(0x1000, 100);
    big_endian[5] = 2;
    bytes elf64 = make_elf(0x1000, 100);
    elf64[4] = 2;
    bytes relocatable = make_elf(0x1000, 100);
    set_16_le(&relocatable[16], 1);
    bytes wrong_version = make_elf(0x1000, 100);
    set_32_le(&wrong_version[20], 2);
    bytes header_outside = make_elf(0x1000, 100);
    set_32_le(&header_outside[28], 0x2000);
    bytes short_header = make_elf(0x1000, 100);
    // One byte short of the 52-byte ELF header.
    short_header.resize(51);
    bytes header_wraps = make_elf(0x1000, 100);
    // Adding the 32-byte program header size in 32 bits would wrap to 0x10 and look as if it were
    // inside the file.
    set_32_le(&header_wraps[28], 0xFFFFFFF0);
    const row rows[] = {
        {"empty", {}, mipsel_elf_status::unreadable},
        {"short header", short_header, mipsel_elf_status::unreadable},
        {"text", bytes(200, 'a'), mipsel_elf_status::not_mips_elf32_le},
        {"big endian", big_endian, mipsel_elf_status::not_mips_elf32_le},
        {"64-bit", elf64, mipsel_elf_status::not_mips_elf32_le},
        {"x86", make_elf(0x1000, 100, 1, 3), mipsel_elf_status::not_mips_elf32_le},
        {"relocatable", relocatable, mipsel_elf_status::not_mips_elf32_le},
        {"version 2", wrong_version, mipsel_elf_status::not_mips_elf32_le},
        {"no segment", make_elf(0x1000, 100, 0), mipsel_elf_status::no_segment},
        {"two segments", make_elf(0x1000, 100, 2), mipsel_elf_status::several_segments},
        {"program header past the end", header_outside, mipsel_elf_status::unreadable},
        {"program header offset wraps", header_wraps, mipsel_elf_status::unreadable},
        {"segment not on a block", make_elf(0x1010, 100), mipsel_elf_status::segment_misaligned},
    };
    for (const row& r : rows) {
        mipsel_loader l;
        EXPECT_EQ(parse_mipsel_loader(r.file.data(), r.file.size(), l), r.status) << r.what;
    }
    // One byte is missing from the segment, although the 4999 bytes left would still round up to
    // the same 10 blocks.
    bytes truncated = make_elf(0x1000, 5000);
    truncated.resize(0x1000 + 4999);
    mipsel_loader l;
    EXPECT_EQ(parse_mipsel_loader(truncated.data(), truncated.size(), l), mipsel_elf_status::segment_truncated);
}

}  // namespace
}  // namespace talvane
