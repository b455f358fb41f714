// The master boot record of a USB-stick hybrid and the padding to whole
// cylinders (see hybrid_mbr.h).
#include "boot/hybrid_mbr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "boot/boot_state.h"
#include "boot/eltorito.h"
#include "core/encoding.h"
#include "core/fragment.h"
#include "core/messages.h"
#include "core/output_sink.h"
#include "core/run_context.h"
#include "tree/tree_ops.h"

namespace talvane {

namespace {

// The table starts after the program, the 8-byte block address at 432, the disk id at 440 and two
// zero bytes; four 16-byte entries then end at byte 510, where the signature begins.
constexpr int PARTITION_TABLE = 446;
constexpr int PARTITION_ENTRY = 16;

// The option of another feature that writes the system area, if any.
const char* system_area_rival(const settings& o) {
    const struct {
        bool given;
        const char* option;
    } rivals[] = {
        {!o.sparc_boot.empty(), "-sparc-boot"},
        {!o.sunx86_boot.empty(), "-sunx86-boot"},
        {!o.generic_boot.empty(), "-generic-boot"},
        {!o.alpha_boot.empty(), "-alpha-boot"},
        {!o.hppa_cmdline.empty(), "-hppa-cmdline"},
        {!o.hppa_kernel_32.empty(), "-hppa-kernel-32"},
        {!o.hppa_kernel_64.empty(), "-hppa-kernel-64"},
        {!o.hppa_bootloader.empty(), "-hppa-bootloader"},
        {!o.hppa_ramdisk.empty(), "-hppa-ramdisk"},
        {!o.mips_boot.empty(), "-mips-boot"},
        {!o.mipsel_boot.empty(), "-mipsel-boot"},
        {o.hfs != 0, "-hfs"},
        {!o.prep_boot.empty(), "-prep-boot"},
        {o.chrp_boot != 0, "-chrp-boot"},
    };
    for (const auto& r : rivals)
        if (r.given) return r.option;
    return nullptr;
}

// Writes one 16-byte table entry: boot flag, CHS of the first block, type, CHS of the last block,
// then start and length as little-endian 32-bit numbers. The end is inclusive: start 0 with 4096
// blocks ends at block 4095, which is cylinder 1, head 63, sector 32. Zero blocks use the start
// itself, since start - 1 would wrap at 0.
void put_partition(uint8_t* p, uint8_t boot, uint8_t type, uint64_t start, uint64_t blocks) {
    p[0] = boot;
    hybrid_chs(p + 1, start);
    p[4] = type;
    hybrid_chs(p + 5, blocks ? start + blocks - 1 : start);
    set_32_le(p + 8, static_cast<uint32_t>(std::min<uint64_t>(start, 0xFFFFFFFFu)));
    set_32_le(p + 12, static_cast<uint32_t>(std::min<uint64_t>(blocks, 0xFFFFFFFFu)));
}

// A disk signature that differs between images yet is the same for the
// same run: made from the run's time, the image size and the volume id.
uint32_t disk_signature(const run_context& ctx) {
    // FNV-1a over the bytes, low byte first, so the result does not depend on the host's byte
    // order.
    uint32_t h = 2166136261u;
    auto mix = [&h](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) h = (h ^ ((v >> (8 * i)) & 0xff)) * 16777619u;
    };
    mix(static_cast<uint64_t>(ctx.clock.now), 8);
    mix(ctx.next_free_sector, 4);
    for (unsigned char c : ctx.opts.volume_id) mix(c, 1);
    return h;
}

// Ends the run when the path is not in the tree, so callers use the result without a null test.
const file_node* find_boot_image(run_context& ctx, const std::string& path) {
    const file_node* node = search_tree_file(ctx, ctx.tree.image_root, path);
    if (!node) fatal_plain(1, "Uh oh, I cant find the boot image '%s' !\n", path.c_str());
    return node;
}

class hybrid_mbr_fragment : public fixed_size_fragment {
public:
    hybrid_mbr_fragment() : fixed_size_fragment(1) {}
    const char* name() const override { return "Hybrid MBR"; }

    int write_step(run_context& ctx, output_sink& sink) override {
        const std::vector<boot_entry_options>& entries = ctx.opts.boot_entries;
        if (entries.empty()) fatal_plain(1, "No boot image specified.\n");
        // The BIOS boot file: the first entry for the x86 platform, else the
        // default entry.
        const boot_entry_options* bios = &entries.front();
        for (const boot_entry_options& e : entries) {
            if (e.platform_id == PLATFORM_X86) {
                bios = &e;
                break;
            }
        }
        hybrid_mbr_layout layout;
        // Extents count 2048-byte sectors, the MBR 512-byte blocks: an extent of 100 becomes block
        // 400. Widening before the multiplication keeps large extents from wrapping.
        layout.boot_file_block = uint64_t(get_32_le(find_boot_image(ctx, bios->boot_image)->isorec.extent)) * 4;
        // Must already include the cylinder padding, which the padblock's size step adds to
        // next_free_sector.
        layout.image_blocks = uint64_t(ctx.next_free_sector) * 4;
        layout.disk_id = disk_signature(ctx);
        for (const boot_entry_options& e : entries) {
            if (e.platform_id != PLATFORM_EFI) continue;
            const file_node* efi = find_boot_image(ctx, e.boot_image);
            uint64_t start = uint64_t(get_32_le(efi->isorec.extent)) * 4;
            // A partial block counts as a whole one: 1000 bytes give 2 blocks.
            uint64_t blocks = (uint64_t(efi->size) + 511) / 512;
            // Each path from here on leaves the loop, so just the first EFI entry counts; an empty
            // image leaves layout.efi false and the table with entry 1 alone.
            if (blocks == 0) break;
            // Checked before the narrowing casts below, which would otherwise cut the address down
            // to a wrong block.
            if (start + blocks > 0xFFFFFFFFu) {
                message("Warning: EFI boot image '%s' lies beyond the reach of the MBR partition table.\n",
                        e.boot_image.c_str());
                break;
            }
            layout.efi = true;
            layout.efi_block = static_cast<uint32_t>(start);
            layout.efi_blocks = static_cast<uint32_t>(blocks);
            break;
        }

        uint8_t sector[2048];
        std::memset(sector, 0, sizeof sector);
        fill_hybrid_mbr(sector, ctx.state<boot_state>().hybrid_program, layout);
        write_image_sectors(ctx, sink, sector, 1);
        return 0;
    }
};

// The next whole cylinder from a sector on (the sector itself when it starts one).
uint32_t cylinder_end(uint32_t sector) {
    // Rounds up to a multiple of 512 sectors: 1000 gives 1511, less its remainder 487, so 1024;
    // 512 stays 512. The sum is 64-bit so that it cannot wrap near the top of the range.
    uint64_t end = uint64_t(sector) + HYBRID_CYLINDER_SECTORS - 1;
    end -= end % HYBRID_CYLINDER_SECTORS;
    return static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFFFFFFu));
}

// Both steps use the same calculation, so the sectors written match the ones reserved as long as
// write_extent at the write step equals the start given to the size step.
class cylinder_padblock : public output_fragment {
public:
    explicit cylinder_padblock(uint32_t trailing) : trailing_(trailing) {}
    const char* name() const override { return "Cylinder Padblock"; }
    bool has_size_step() const override { return true; }
    bool has_write_step() const override { return true; }
    int size_step(run_context& ctx, int32_t start) override {
        ctx.next_free_sector = end_before_trailing(static_cast<uint32_t>(start));
        return 0;
    }
    int write_step(run_context& ctx, output_sink& sink) override {
        write_zero_sectors(ctx, sink, end_before_trailing(ctx.write_extent) - ctx.write_extent);
        return 0;
    }

private:
    uint32_t end_before_trailing(uint32_t start) const {
        // With one trailing sector and start 1000, cylinder_end(1001) is 1024 and the padding
        // stops at 1023, leaving sector 1023 for the trailing one.
        return cylinder_end(start + trailing_) - trailing_;
    }
    uint32_t trailing_;
};

}  // namespace

void check_hybrid_mbr_options(const settings& o) {
    if (!o.isohybrid_mbr_given) return;
    if (const char* rival = system_area_rival(o))
        fatal_error(-1, "-isohybrid-mbr and %s cannot share the system area.\n", rival);
    if (o.previous_session_given || o.session_params_given)
        fatal_error(-1, "-isohybrid-mbr cannot be used for an appended session (-M, -C).\n");
    if (o.boot_entries.empty())
        fatal_error(-1, "-isohybrid-mbr needs an El Torito boot image (-eltorito-boot or -efi-boot).\n");
}

void prepare_hybrid_mbr(run_context& ctx) {
    const std::string& path = ctx.opts.isohybrid_mbr;
    // Without blocking: a FIFO or device in its place must not stall the run.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        system_error_message("Error opening MBR boot program '%s' for read.\n", path.c_str());
        exit_run(1);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        fatal_plain(1, "MBR boot program '%s' is not a regular file.\n", path.c_str());
    }
    // One byte more than the largest file taken, to tell a longer file.
    uint8_t buffer[HYBRID_PROGRAM_MAX_FILE + 1];
    std::size_t got = 0;
    while (got < sizeof buffer) {
        ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may change errno, so the read's error is kept and put back for the message.
            int saved = errno;
            ::close(fd);
            errno = saved;
            system_error_message("Error reading MBR boot program '%s'.\n", path.c_str());
            exit_run(1);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A count of 513 means the file is longer than 512 bytes; its true length is not needed.
    if (got < HYBRID_PROGRAM_SIZE || got > HYBRID_PROGRAM_MAX_FILE)
        fatal_plain(1, "MBR boot program '%s' must be 432 to 512 bytes long.\n", path.c_str());
    // Bytes from 432 on are dropped, because fill_hybrid_mbr puts its own address, disk id and
    // partition table there.
    ctx.state<boot_state>().hybrid_program.assign(buffer, buffer + HYBRID_PROGRAM_SIZE);
}

// Block 5000 lies in cylinder 2 (from block 4096) with remainder 904: head 28, sector 9, as
// sectors count from 1. The bytes become 28, 9, 2.
void hybrid_chs(uint8_t* out, uint64_t block) {
    uint64_t cylinder = block / HYBRID_CYLINDER_BLOCKS;
    uint32_t head = static_cast<uint32_t>((block / HYBRID_SECTORS_PER_TRACK) % HYBRID_HEADS);
    uint32_t sector = static_cast<uint32_t>(block % HYBRID_SECTORS_PER_TRACK) + 1;
    // The format has 10 bits for the cylinder; block 2097152, 1 GiB into the image, is the first
    // to be capped.
    if (cylinder > 1023) {
        cylinder = 1023;
        head = HYBRID_HEADS - 1;
        sector = HYBRID_SECTORS_PER_TRACK;
    }
    out[0] = static_cast<uint8_t>(head);
    // Cylinder bits 8 and 9 go into the top two bits of the sector byte: cylinder 300 puts 0x40
    // here and 0x2C in the next byte.
    out[1] = static_cast<uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
    out[2] = static_cast<uint8_t>(cylinder & 0xFF);
}

void fill_hybrid_mbr(uint8_t* mbr, const std::vector<uint8_t>& program, const hybrid_mbr_layout& layout) {
    std::memset(mbr, 0, 512);
    // The limit keeps a longer program out of the fields from byte 432 on; a shorter one leaves
    // zeros behind it.
    std::memcpy(mbr, program.data(), std::min(program.size(), HYBRID_PROGRAM_SIZE));
    // Where the boot program reads the boot file's block address (64 bits).
    set_32_le(mbr + 432, static_cast<uint32_t>(layout.boot_file_block));
    set_32_le(mbr + 436, static_cast<uint32_t>(layout.boot_file_block >> 32));
    set_32_le(mbr + 440, layout.disk_id);
    put_partition(mbr + PARTITION_TABLE, 0x80, layout.efi ? HYBRID_ISO_TYPE_WITH_EFI : HYBRID_ISO_TYPE, 0,
                  layout.image_blocks);
    if (layout.efi)
        put_partition(mbr + PARTITION_TABLE + PARTITION_ENTRY, 0x00, EFI_SYSTEM_PARTITION_TYPE, layout.efi_block,
                      layout.efi_blocks);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
}

std::unique_ptr<output_fragment> make_hybrid_mbr_fragment() { return std::make_unique<hybrid_mbr_fragment>(); }
std::unique_ptr<output_fragment> make_cylinder_padblock_fragment(uint32_t trailing) {
    return std::make_unique<cylinder_padblock>(trailing);
}

}  // namespace talvane
