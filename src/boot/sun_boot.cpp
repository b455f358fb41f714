// The Sun label fragments: "Sun Disk Label" (sector 0 of the session),
// "Sun Boot" (the boot images after the file system, on cylinder
// boundaries) and "Generic Boot" (the first 16 sectors of a host file in the
// system area).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "boot/boot_state.h"
#include "boot/host_boot_file.h"
#include "boot/sun_label.h"
#include "core/fragment.h"
#include "core/messages.h"
#include "core/output_sink.h"
#include "core/passes.h"
#include "core/run_context.h"

namespace talvane {

namespace {

constexpr uint32_t SECTOR = 2048;
constexpr uint32_t SYSTEM_AREA_SECTORS = 16;
// Sectors copied per read, which makes the image buffer 64 KiB.
constexpr uint32_t COPY_SECTORS = 32;

// When both options are given, the SPARC list wins and the x86 list is not read.
sun_label_kind requested_kind(const settings& o) {
    if (!o.sparc_boot.empty()) return sun_label_kind::sparc;
    if (!o.sunx86_boot.empty()) return sun_label_kind::x86;
    return sun_label_kind::none;
}

// The size of a boot image that can be read; fails with "Cannot access".
result<uint64_t> accessible_size(const std::string& path) {
    // The type is checked before the open, because opening a FIFO for reading could block until a
    // writer appears. The open itself only proves read permission; the size comes from stat.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return boot_file_failure("Cannot access '%s'.\n", path, errno);
    if (!S_ISREG(st.st_mode))
        return boot_file_failure("Cannot access '%s'.\n", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return boot_file_failure("Cannot access '%s'.\n", path, errno);
    ::close(fd);
    return static_cast<uint64_t>(st.st_size);
}

// Takes exactly one sector, the first of the session, and builds it in memory as layers: zeros,
// then generic boot code, then the label.
class sun_label_fragment final : public fixed_size_fragment {
public:
    sun_label_fragment() : fixed_size_fragment(1) {}
    const char* name() const override { return "Sun Disk Label"; }
    result<> size_step(run_context& ctx) override {
        // The label has to be the first thing laid out in the session, so a sector already handed
        // out is an error.
        if (ctx.next_free_sector != ctx.session_first_extent)
            return error_failure(-1, "Cannot create sparc boot on offset != 0.\n");
        return fixed_size_fragment::size_step(ctx);
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        std::vector<uint8_t> sector(SECTOR, 0);
        // The generic boot data goes in before the label, so that label bytes win where both
        // overlap. generic_boot_fragment later skips this sector, so its first 2048 bytes reach
        // the image only from here.
        if (!ctx.opts.generic_boot.empty()) {
            result<host_boot_file> generic = host_boot_file::open(ctx.opts.generic_boot);
            if (!generic) return std::move(generic).error();
            TALVANE_TRY(generic->read_zero_filled(sector.data(), SECTOR));
        }
        const sun_boot_layout& layout = ctx.state<boot_state>().sun;
        // The x86 label touches only bytes 446 to 511 and 1024 to 1535, leaving the boot code
        // around them; the SPARC label takes the first 512 bytes.
        if (layout.kind == sun_label_kind::x86) {
            build_sunx86_partition_table(sector.data() + PC_TABLE_OFFSET, layout);
            build_sunx86_vtoc(sector.data() + SUNX86_LABEL_OFFSET, layout, ctx.opts.sunx86_label);
        } else {
            build_sparc_label(sector.data(), layout, ctx.opts.sparc_label);
        }
        write_image_sectors(ctx, sink, sector.data(), 1);
        return {};
    }
};

// Has no size step of its own: add_sun_boot_images reserves its sectors, and the amount written
// here must match that reservation.
class sun_boot_fragment final : public output_fragment {
public:
    const char* name() const override { return "Sun Boot"; }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        // Pads to the next cylinder boundary. At extent 1000 the remainder is 40, so 120 zero
        // sectors lead to 1120, which is 7 * 160; on a boundary nothing is written.
        const uint32_t r = ctx.write_extent % SUN_CYLINDER_SECTORS;
        if (r != 0) write_zero_sectors(ctx, sink, SUN_CYLINDER_SECTORS - r);
        const sun_boot_layout& layout = ctx.state<boot_state>().sun;
        std::vector<uint8_t> buffer(std::size_t(COPY_SECTORS) * SECTOR);
        for (int i = 0; i < SUN_SLOTS; ++i) {
            const sun_slot& s = layout.slots[i];
            if (!sun_slot_is_image(layout.kind, i)) continue;
            // A repeat slot adds no data of its own, and each slot after it repeats too, so the
            // copying ends here.
            if (s.repeat) break;
            if (s.path.empty() || s.blocks == 0) continue;
            result<host_boot_file> image = host_boot_file::open(s.path);
            if (!image) return std::move(image).error();
            // The length comes from the slot's block count, not from the file's current size, so
            // later images keep their planned cylinders. One cylinder of 640 blocks is 160
            // sectors, copied in five rounds of 32.
            for (uint32_t left = s.blocks / 4; left > 0;) {
                const uint32_t n = left < COPY_SECTORS ? left : COPY_SECTORS;
                TALVANE_TRY(image->read_zero_filled(buffer.data(), std::size_t(n) * SECTOR));
                write_image_sectors(ctx, sink, buffer.data(), n);
                if (sink.failed()) return {};   // the write pass reports it
                left -= n;
            }
        }
        if (ctx.opts.verbose > 0)
            message("Total extents including %s boot = %u\n", layout.kind == sun_label_kind::x86 ? "Solaris x86" : "sparc",
                    ctx.write_extent - ctx.session_first_extent);
        return {};
    }
};

// Fills the rest of the 16-sector system area from the host file, whether or not a label already
// occupies sector 0.
class generic_boot_fragment final : public output_fragment {
public:
    const char* name() const override { return "Generic Boot"; }
    result<> size_step(run_context& ctx) override {
        // One sector may already be taken, which leaves room for a label in sector 0; anything
        // beyond that is an error.
        if (ctx.next_free_sector > ctx.session_first_extent + 1)
            return error_failure(-1, "Cannot create generic boot on offset != 0.\n");
        // Set, not added: the area ends at sector 16 of the session whether the step began at
        // sector 0 or 1.
        ctx.next_free_sector = ctx.session_first_extent + SYSTEM_AREA_SECTORS;
        return {};
    }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        result<host_boot_file> generic = host_boot_file::open(ctx.opts.generic_boot);
        if (!generic) return std::move(generic).error();
        uint8_t block[SECTOR];
        for (uint32_t k = 0; k < SYSTEM_AREA_SECTORS; ++k) {
            // Read even when the sector is then skipped, so that the file position stays in step
            // with k.
            TALVANE_TRY(generic->read_zero_filled(block, SECTOR));
            // Sector 0 already holds the first block when the Sun label (or
            // another boot block) was written there.
            if (ctx.session_first_extent + k < ctx.write_extent) continue;
            write_image_sectors(ctx, sink, block, 1);
            if (sink.failed()) return {};
        }
        return {};
    }
};

}  // namespace

// Parses the list and records file sizes in the shared boot state, which the layout and both Sun
// fragments use later. Without a Sun option it succeeds and leaves that state alone.
result<> read_sun_boot_list(run_context& ctx) {
    const settings& o = ctx.opts;
    const sun_label_kind kind = requested_kind(o);
    if (kind == sun_label_kind::none) return {};
    sun_boot_layout& layout = ctx.state<boot_state>().sun;
    int bad_slot = 0;
    switch (split_sun_boot_list(kind, kind == sun_label_kind::x86 ? o.sunx86_boot : o.sparc_boot, layout, bad_slot)) {
    case sun_list_fault::none: break;
    case sun_list_fault::too_many: return error_failure(-1, "Too many boot partitions.\n");
    case sun_list_fault::reserved_slot: return error_failure(-1, "Partition %d may not have a filename.\n", bad_slot);
    }
    // Slots without a path, such as empty list elements, are passed over; the first file that
    // cannot be accessed ends the run step with its error.
    for (sun_slot& s : layout.slots) {
        if (s.path.empty()) continue;
        result<uint64_t> size = accessible_size(s.path);
        if (!size) return std::move(size).error();
        s.file_size = *size;
    }
    return {};
}

result<> check_generic_boot_file(const run_context& ctx) {
    if (ctx.opts.generic_boot.empty()) return {};
    result<host_boot_file> generic = host_boot_file::open(ctx.opts.generic_boot);
    if (!generic) return std::move(generic).error();
    uint8_t block[SECTOR];
    // The data is thrown away. Reading one sector catches a file that opens but fails on read.
    return generic->read_zero_filled(block, SECTOR);
}

std::unique_ptr<output_fragment> make_sun_label_fragment() { return std::make_unique<sun_label_fragment>(); }
std::unique_ptr<output_fragment> make_generic_boot_fragment() { return std::make_unique<generic_boot_fragment>(); }

result<> add_sun_boot_images(run_context& ctx) {
    // The map needs the end of the file system as it stands before the addition. With 1000 and a
    // single one-cylinder image it returns 120 + 160 = 280, moving the end to 1280. It also has to
    // run before the fragment writes, since the write step relies on the completed slots.
    ctx.next_free_sector += complete_sun_partition_map(ctx.state<boot_state>().sun, ctx.next_free_sector);
    return add_late_fragment(ctx, register_fragment(ctx, std::make_unique<sun_boot_fragment>()));
}

}  // namespace talvane
