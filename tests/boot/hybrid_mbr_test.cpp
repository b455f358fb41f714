// The master boot record of USB-stick hybrids: boot program, boot file
// address, disk signature, partition entries and their CHS bytes, and the
// checks on the options and the boot program file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "boot/boot_state.h"
#include "boot/hybrid_mbr.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "../lib/test_context.h"

namespace talvane {
namespace {

using bytes = std::vector<uint8_t>;

// The failure a call returned (a test failure when it succeeded).
failure failure_of(result<> r) {
    // EXPECT is used because gtest's ASSERT macros return without a value, which a function that
    // returns a failure cannot do. The guard below then keeps error() from being called on a
    // success.
    EXPECT_FALSE(r.ok()) << "the call did not fail";
    if (r.ok()) return failure{0, ""};
    return std::move(r).error();
}

// An option check's refusal: "<program>: <text>", status 255.
void expect_refused(const settings& o, const std::string& text) {
    const failure f = failure_of(check_hybrid_mbr_options(o));
    // Only the low eight bits count, as in a process exit status, so -1 and 255 would both match.
    EXPECT_EQ(f.status & 0xff, 255) << text;
    EXPECT_EQ(f.text, program_name() + ": " + text);
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

bytes program() {
    // Byte i is i * 31 + 7 modulo 256: 7, 38, 69 and so on, with 255 at index 8 and 30 at index 9.
    // Neighbouring bytes differ, so a shifted or cut copy shows up in a comparison.
    bytes p(HYBRID_PROGRAM_SIZE);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 31 + 7);
    return p;
}

// CHS bytes on the 64-head, 32-sector geometry, computed here from scratch.
bytes chs(uint64_t lba) {
    // One cylinder is 64 * 32 = 2048 blocks. Cylinders and heads count from 0 but sectors from 1,
    // hence the + 1.
    uint64_t c = lba / (64 * 32), h = (lba / 32) % 64, s = lba % 32 + 1;
    // A cylinder number has ten bits. Past 1023 all three values are pinned together, so the
    // result is a valid address and not a wrapped one.
    if (c > 1023) c = 1023, h = 63, s = 32;
    // Bits 8 and 9 of the cylinder go into bits 6 and 7 of the sector byte. For cylinder 256, 256
    // >> 2 is 0x40, which with sector 1 gives 0x41.
    return {static_cast<uint8_t>(h), static_cast<uint8_t>(s | ((c >> 2) & 0xC0)), static_cast<uint8_t>(c)};
}

// Builds the 16 bytes of one partition entry: boot flag, CHS of the first block, type, CHS of the
// last block, then start and size as little-endian 32-bit numbers. The size must be at least 1,
// because the last block is start + size - 1; for 0 and 4096 it is block 4095, at cylinder 1, head
// 63, sector 32.
bytes entry(uint8_t boot, uint8_t type, uint32_t start, uint32_t size) {
    bytes e{boot};
    bytes a = chs(start), b = chs(start + size - 1);
    e.insert(e.end(), a.begin(), a.end());
    e.push_back(type);
    e.insert(e.end(), b.begin(), b.end());
    for (uint32_t v : {start, size})
        for (int i = 0; i < 4; ++i) e.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return e;
}

TEST(hybrid_mbr, chs_bytes) {
    uint8_t out[3];
    struct {
        uint64_t lba;
        uint8_t b0, b1, b2;
    } rows[] = {
        {0, 0, 1, 0},                 // cylinder 0, head 0, sector 1
        {31, 0, 32, 0},
        {32, 1, 1, 0},
        {2047, 63, 32, 0},            // last sector of cylinder 0
        {2048, 0, 1, 1},
        {256 * 2048, 0, 0x41, 0},     // cylinder 256: its bits 8-9 in the sector byte
        {1023 * 2048 + 2047, 63, 0xE0, 0xFF},
        {1024 * 2048, 63, 0xE0, 0xFF},   // past cylinder 1023: the last sector of cylinder 1023
        {uint64_t(1) << 40, 63, 0xE0, 0xFF},
    };
    for (const auto& r : rows) {
        hybrid_chs(out, r.lba);
        // Each row is compared with bytes written by hand and then with chs(). The second
        // comparison also proves the helper, which entry() relies on in the layout tests below.
        EXPECT_EQ(bytes(out, out + 3), (bytes{r.b0, r.b1, r.b2})) << r.lba;
        EXPECT_EQ(bytes(out, out + 3), chs(r.lba)) << r.lba;
    }
}

// The master boot record the program writes for a hybrid image without GPT.
void hybrid_mbr(uint8_t* mbr, disk_facts f) {
    // The facts are taken by value, so setting the flag here leaves the caller's copy unchanged
    // and the caller can adjust it and call again.
    f.hybrid = true;
    const disk_plan plan = plan_disk(f);
    fill_mbr(mbr, program(), plan.boot_file_block, plan.disk_id, plan.mbr);
}

TEST(hybrid_mbr, bios_only_layout) {
    disk_facts l;
    // The boot file's address is in 512-byte blocks: sector 547 is block 2188.
    l.boot_file_block = 547 * 4;
    l.disk_id = 0x12345678;
    l.volume_sectors = 1024;   // 4096 blocks
    uint8_t mbr[512];
    // Filled with a value other than zero, so that a byte fill_mbr fails to write shows up in the
    // comparison of the whole record.
    std::fill(mbr, mbr + 512, 0xEE);
    hybrid_mbr(mbr, l);
    bytes want = program();
    // These follow the 432 program bytes: the low and high halves of the boot file's address at
    // 432 and 436, and the disk signature at 440. Two zero bytes then bring the table to its fixed
    // place at 446.
    for (uint32_t v : {547u * 4, 0u, 0x12345678u})
        for (int i = 0; i < 4; ++i) want.push_back(static_cast<uint8_t>(v >> (8 * i)));
    want.push_back(0);
    want.push_back(0);
    // Without a GPT there is no table to keep clear of, so the partition starts at block 0 and
    // covers all 4096 blocks.
    bytes e = entry(0x80, 0x17, 0, 4096);
    want.insert(want.end(), e.begin(), e.end());
    // The three unused entries must be zero up to the signature at 510.
    want.resize(510, 0);
    want.push_back(0x55);
    want.push_back(0xAA);
    EXPECT_EQ(bytes(mbr, mbr + 512), want);
}

TEST(hybrid_mbr, efi_layout) {
    disk_facts l;
    l.boot_file_block = 0x1'0000'0004ull;   // both halves of the 64-bit address
    l.disk_id = 1;
    // 5 << 20 blocks divided by 2048 is cylinder 2560, so the entry's end CHS must take the pinned
    // value while its start and size stay exact.
    l.volume_sectors = (5u << 20) / 4;   // 2.5 GiB: past cylinder 1023
    l.efi = true;
    l.efi_block = 140;
    l.efi_blocks = 2048;
    uint8_t mbr[512];
    hybrid_mbr(mbr, l);
    EXPECT_EQ(le32(mbr + 432), 4u);
    EXPECT_EQ(le32(mbr + 436), 1u);
    // With an EFI image the first entry has type 0x00 instead of 0x17. It still spans the whole
    // volume, so the EFI entry at 140 lies inside it; the plan with a GPT splits the space
    // instead.
    EXPECT_EQ(bytes(mbr + 446, mbr + 462), entry(0x80, 0x00, 0, 5u << 20));
    EXPECT_EQ(bytes(mbr + 462, mbr + 478), entry(0x00, 0xEF, 140, 2048));
    EXPECT_EQ(bytes(mbr + 478, mbr + 510), bytes(32, 0));
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
    // An image past 2 TiB: the size field holds its largest value.
    l.volume_sectors = uint32_t(1) << 31;   // 2^33 blocks
    hybrid_mbr(mbr, l);
    // Cutting 2^33 down to 32 bits would give a size of 0. Byte 12 of the entry is where the size
    // field begins.
    EXPECT_EQ(le32(mbr + 446 + 12), 0xFFFFFFFFu);
}

TEST(hybrid_mbr, option_conflicts) {
    struct {
        // The lambdas capture nothing, so they convert to plain function pointers and each row can
        // set a field of a different type.
        void (*set)(settings&);
        const char* text;
    } rows[] = {
        {[](settings& o) { o.sparc_boot = "a"; }, "-sparc-boot"},
        {[](settings& o) { o.sunx86_boot = "a"; }, "-sunx86-boot"},
        {[](settings& o) { o.generic_boot = "a"; }, "-generic-boot"},
        {[](settings& o) { o.alpha_boot.push_back("a"); }, "-alpha-boot"},
        {[](settings& o) { o.hppa_cmdline = "a"; }, "-hppa-cmdline"},
        {[](settings& o) { o.hppa_kernel_32 = "a"; }, "-hppa-kernel-32"},
        {[](settings& o) { o.hppa_kernel_64 = "a"; }, "-hppa-kernel-64"},
        {[](settings& o) { o.hppa_bootloader = "a"; }, "-hppa-bootloader"},
        {[](settings& o) { o.hppa_ramdisk = "a"; }, "-hppa-ramdisk"},
        {[](settings& o) { o.mips_boot.push_back("a"); }, "-mips-boot"},
        {[](settings& o) { o.mipsel_boot = "a"; }, "-mipsel-boot"},
        {[](settings& o) { o.hfs = 1; }, "-hfs"},
        {[](settings& o) { o.prep_boot.push_back("a"); }, "-prep-boot"},
        {[](settings& o) { o.chrp_boot = 1; }, "-chrp-boot"},
    };
    for (const auto& r : rows) {
        // Fresh settings for each row, so the option it sets is the one conflict present. The boot
        // entry is there to keep the missing boot image from being refused as well.
        settings o;
        o.isohybrid_mbr_given = true;
        o.boot_entries.emplace_back();
        r.set(o);
        expect_refused(o, std::string("-isohybrid-mbr and ") + r.text + " cannot share the system area.\n");
        o.isohybrid_mbr_given = false;
        EXPECT_TRUE(check_hybrid_mbr_options(o).ok());   // without the MBR nothing is refused here
    }
    settings o;
    o.isohybrid_mbr_given = true;
    expect_refused(o, "-isohybrid-mbr needs an El Torito boot image (-eltorito-boot or -efi-boot).\n");
    // The same settings pass once a boot image exists, which shows that its absence alone caused
    // the refusal. It also makes the session parameters the sole reason for the next one.
    o.boot_entries.emplace_back();
    EXPECT_TRUE(check_hybrid_mbr_options(o).ok());
    o.session_params_given = true;
    expect_refused(o, "-isohybrid-mbr cannot be used for an appended session (-M, -C).\n");
}

TEST(hybrid_mbr, program_file_sizes) {
    // mkdtemp writes the final name into this array, so it must be a modifiable buffer and not a
    // string literal.
    char pattern[] = "/tmp/talvane-mbr-XXXXXX";
    std::string dir = mkdtemp(pattern);
    auto file = [&](std::size_t size) {
        std::string p = dir + "/mbr" + std::to_string(size);
        bytes data(size);
        // The contents depend on the position, so the checks below can tell that the program was
        // taken from the start of the file.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i ^ 0x5a);
        // The stream is a temporary that closes at the end of this statement, so the bytes are
        // written out before the path is returned.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), size);
        return p;
    };
    // Both ends of the accepted range and a size between them. Whatever the file's length, the
    // first 432 bytes are kept; what follows them in a longer file is dropped.
    for (std::size_t size : {std::size_t(432), std::size_t(440), std::size_t(512)}) {
        test_context ctx;
        ctx.opts.isohybrid_mbr = file(size);
        ASSERT_TRUE(prepare_hybrid_mbr(ctx).ok()) << size;
        const bytes& got = ctx.state<boot_state>().hybrid_program;
        ASSERT_EQ(got.size(), 432u) << size;
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<uint8_t>(i ^ 0x5a));
    }
    // 431 and 513 lie just outside the range on either side. A refused file must leave the program
    // in the state empty, not partly filled.
    for (std::size_t size : {std::size_t(0), std::size_t(431), std::size_t(513), std::size_t(38912)}) {
        test_context ctx;
        ctx.opts.isohybrid_mbr = file(size);
        const failure f = failure_of(prepare_hybrid_mbr(ctx));
        EXPECT_EQ(f.status, 1) << size;
        EXPECT_EQ(f.text, "MBR boot program '" + ctx.opts.isohybrid_mbr + "' must be 432 to 512 bytes long.\n");
        EXPECT_TRUE(ctx.state<boot_state>().hybrid_program.empty()) << size;
    }
    test_context ctx;
    ctx.opts.isohybrid_mbr = dir + "/absent.bin";
    const failure f = failure_of(prepare_hybrid_mbr(ctx));
    EXPECT_EQ(f.status, 1);
    // The system's message is taken from strerror instead of being written out, so the check does
    // not depend on its wording.
    EXPECT_EQ(f.text, program_name() + ": " + std::strerror(ENOENT) + ". Error opening MBR boot program '" +
                          ctx.opts.isohybrid_mbr + "' for read.\n");
    // A directory in its place is not a regular file.
    ctx.opts.isohybrid_mbr = dir;
    EXPECT_EQ(failure_of(prepare_hybrid_mbr(ctx)).text, "MBR boot program '" + dir + "' is not a regular file.\n");
    std::string cmd = "rm -rf '" + dir + "'";
    // The result is looked at and dropped: a failed cleanup does not fail the test.
    if (std::system(cmd.c_str()) != 0) {}
}

TEST(hybrid_mbr, appended_partition_files) {
    char pattern[] = "/tmp/talvane-parts-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const std::string empty = dir + "/empty.img", data = dir + "/data.img", missing = dir + "/missing.img";
    // Opening the stream for output is what creates the file; nothing is written to it.
    std::ofstream(empty, std::ios::binary).flush();
    std::ofstream(data, std::ios::binary) << std::string(3000, 'p');
    const struct {
        std::string path;
        std::string text;
    } rows[] = {
        {missing, program_name() + ": " + std::strerror(ENOENT) + ". Error opening appended partition file '" +
                      missing + "' for read.\n"},
        {dir, "Appended partition file '" + dir + "' is not a regular file.\n"},
        {empty, "Appended partition file '" + empty + "' is empty.\n"},
    };
    for (const auto& r : rows) {
        test_context ctx;
        // The first partition is good in each row, so the failure must come from the second and
        // the check has to go on past the first.
        ctx.opts.appended_partitions.push_back({1, 0x83, false, {}, data});
        ctx.opts.appended_partitions.push_back({2, 0xEF, false, {}, r.path});
        const failure f = failure_of(prepare_appended_partitions(ctx));
        EXPECT_EQ(f.status, 1) << r.path;
        EXPECT_EQ(f.text, r.text);
    }
    test_context ctx;
    ctx.opts.appended_partitions.push_back({3, 0x83, false, {}, data});
    // Given in the order 3, 1 so that a list left in option order would fail the number checks
    // below.
    ctx.opts.appended_partitions.push_back({1, 0xEF, false, {}, data});
    ASSERT_TRUE(prepare_appended_partitions(ctx).ok());
    const auto& parts = ctx.state<boot_state>().appended;
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].facts.number, 1);   // in partition-number order
    EXPECT_EQ(parts[1].facts.number, 3);
    // The size is kept in bytes as the file has it, not rounded up to a sector.
    EXPECT_EQ(parts[1].size, 3000u);
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {}
}

}  // namespace
}  // namespace talvane
