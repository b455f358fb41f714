// The boot block fragments of the system area: "alpha boot block" and
// "hppa boot block" fill the shared sector, "alpha/hppa boot block" stores
// its checksum and writes it; "MIPS boot block" and "mipsel boot block"
// write a sector each.  The files were found by prepare_boot_blocks; their
// extents are final when the write pass runs.
#include <cstring>

#include "boot/boot_blocks.h"
#include "boot/boot_state.h"
#include "core/encoding.h"
#include "core/fragment.h"
#include "core/messages.h"
#include "core/output_sink.h"
#include "core/run_context.h"

namespace talvane {

namespace {

// Decodes the little-endian extent and size from the file's directory record. Called from the
// write steps, so it picks up the final extents rather than copies taken at lookup time.
boot_file_place place_of(const file_node& e) {
    return {get_32_le(e.isorec.extent), get_32_le(e.isorec.size)};
}

// Runs prepare_boot_blocks only if the prepared flag is still unset, and hands its failure on to
// the calling write step. The pointer refers to state owned by ctx, so callers must not free it.
result<boot_block_state*> prepared_blocks(run_context& ctx) {
    boot_block_state& b = ctx.state<boot_state>().blocks;
    if (!b.prepared) TALVANE_TRY(prepare_boot_blocks(ctx));
    return &b;
}

// Clears the buffer on the first call only. Whichever of the Alpha and HPPA fragments comes second
// therefore adds its fields beside the first one's instead of wiping them, and the checksum
// fragment gets the same bytes.
uint8_t* shared_sector(boot_block_state& b) {
    if (!b.shared_sector_used) {
        b.shared_sector.fill(0);
        b.shared_sector_used = true;
    }
    return b.shared_sector.data();
}

// Ignores its sink: it only fills the Alpha fields in memory, and alpha_hppa_boot_fragment writes
// the sector. It must therefore run before that fragment.
class alpha_boot_fragment final : public output_fragment {
public:
    const char* name() const override { return "alpha boot block"; }
    result<> write_step(run_context& ctx, output_sink&) override {
        result<boot_block_state*> prepared = prepared_blocks(ctx);
        if (!prepared) return std::move(prepared).error();
        boot_block_state& b = **prepared;
        // The node is dereferenced unchecked, so this fragment may only run when an Alpha boot
        // file was named and found.
        const boot_file_place file = place_of(*b.alpha);
        // Reported in 512-byte blocks, four to a sector: extent 100 shows as 400, and a size of
        // 5000 bytes as 9 blocks, the rest being dropped.
        message("Found alpha boot image %s: using extent %lu, #blocks %lu\n", ctx.opts.alpha_boot.back().c_str(),
                static_cast<unsigned long>(file.extent) * 4, static_cast<unsigned long>(file.size / 512));
        fill_alpha_fields(shared_sector(b), file);
        return {};
    }
};

// Like the Alpha fragment, fills the shared sector without writing it. All four HPPA files must
// have been found, since each node is dereferenced.
class hppa_boot_fragment final : public output_fragment {
public:
    const char* name() const override { return "hppa boot block"; }
    result<> write_step(run_context& ctx, output_sink&) override {
        // Indexed by hppa_file, as is paths below; both must keep the enum's order or a message
        // names the wrong file.
        static const char* const found[HPPA_FILE_COUNT] = {
            "Found hppa 32-bit kernel %s: using extent %lu (0x%lX), size %lu (0x%lX)\n",
            "Found hppa ramdisk %s: using extent %lu (0x%lX), size %lu (0x%lX)\n",
            "Found hppa 64-bit kernel %s: using extent %lu (0x%lX), size %lu (0x%lX)\n",
            "Found hppa bootloader %s: using extent %lu (0x%lX), size %lu (0x%lX)\n",
        };
        const std::string* paths[HPPA_FILE_COUNT] = {&ctx.opts.hppa_kernel_32, &ctx.opts.hppa_ramdisk,
                                                     &ctx.opts.hppa_kernel_64, &ctx.opts.hppa_bootloader};
        result<boot_block_state*> prepared = prepared_blocks(ctx);
        if (!prepared) return std::move(prepared).error();
        boot_block_state& b = **prepared;
        std::array<boot_file_place, HPPA_FILE_COUNT> files{};
        for (int f = 0; f < HPPA_FILE_COUNT; ++f) {
            files[f] = place_of(*b.hppa[f]);
            // Widened before multiplying, as a 32-bit product would wrap: extent 2097152 gives
            // 4294967296, which is refused, while 2097151 gives 4294965248 and still fits.
            const uint64_t offset = uint64_t(files[f].extent) * 2048;
            // The header holds 32-bit byte offsets.
            if (offset > 0xFFFFFFFFu)
                return plain_failure(1,
                                     "The HPPA boot file '%s' lies beyond the first 4 GiB of the image; the boot "
                                     "header cannot point at it.\n",
                                     paths[f]->c_str());
            message(found[f], paths[f]->c_str(), static_cast<unsigned long>(offset), static_cast<unsigned long>(offset),
                    static_cast<unsigned long>(files[f].size), static_cast<unsigned long>(files[f].size));
        }
        // Reached only after all four offsets passed the check, so a failure leaves no HPPA fields
        // in the shared sector.
        fill_hppa_header(shared_sector(b), files, hppa_command_line(ctx.opts.hppa_cmdline));
        return {};
    }
};

// Must run after the Alpha and HPPA fragments. It looks up no files, needing only the bytes they
// left in the shared sector, and so does not call prepared_blocks.
class alpha_hppa_boot_fragment final : public fixed_size_fragment {
public:
    alpha_hppa_boot_fragment() : fixed_size_fragment(1) {}
    const char* name() const override { return "alpha/hppa boot block"; }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        boot_block_state& b = ctx.state<boot_state>().blocks;
        uint8_t* sector = shared_sector(b);
        // Has to be the last change to the sector: the sum covers bytes 0 to 503, and a field
        // filled in later would make it stale.
        set_alpha_hppa_checksum(sector);
        write_image_sectors(ctx, sink, sector, 1);
        return {};
    }
};

// Builds its sector in a local buffer, independent of the shared one, and writes the one sector it
// announces to its base class.
class mips_boot_fragment final : public fixed_size_fragment {
public:
    mips_boot_fragment() : fixed_size_fragment(1) {}
    const char* name() const override { return "MIPS boot block"; }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        result<boot_block_state*> prepared = prepared_blocks(ctx);
        if (!prepared) return std::move(prepared).error();
        boot_block_state& b = **prepared;
        std::vector<sgi_directory_file> files;
        // b.mips and opts.mips_boot run in parallel: index i must mean the same file in both.
        for (std::size_t i = 0; i < b.mips.size(); ++i) {
            const std::string& path = ctx.opts.mips_boot[i];
            const boot_file_place place = place_of(*b.mips[i]);
            sgi_directory_file f;
            const std::size_t slash = path.rfind('/');
            // "boot/sash" becomes "sash"; a path without a slash is used whole.
            f.name = slash == std::string::npos ? path : path.substr(slash + 1);
            // The directory counts 512-byte blocks, so sector 100 becomes block 400.
            f.first_block = place.extent * 4u;
            // Rounds up to whole sectors: 5000 + 2047 = 7047, masked to 6144. The sum is done in
            // 64 bits because a size near 4 GiB would wrap in 32.
            const uint64_t rounded = (uint64_t(place.size) + 2047) & ~uint64_t(2047);
            // The cap is the largest multiple of 2048 that fits 32 bits; a size of 0xFFFFFFFF
            // rounds to 0x100000000 and would otherwise be cut to 0.
            f.bytes = static_cast<uint32_t>(rounded > 0xFFFFF800u ? 0xFFFFF800u : rounded);
            message("Found mips boot image %s, using extent %lu (0x%lX), #blocks %lu (0x%lX)\n", path.c_str(),
                    static_cast<unsigned long>(f.first_block), static_cast<unsigned long>(f.first_block),
                    static_cast<unsigned long>(f.bytes), static_cast<unsigned long>(f.bytes));
            files.push_back(std::move(f));
        }
        uint8_t sector[2048];
        // next_free_sector serves as the image's length in sectors, so the layout must be complete
        // by now.
        build_sgi_volume_header(sector, ctx.next_free_sector, files);
        write_image_sectors(ctx, sink, sector, 1);
        return {};
    }
};

// Combines two sources: the loader's place comes from its directory record, while the addresses
// and block counts come from the ELF header read during preparation.
class mipsel_boot_fragment final : public fixed_size_fragment {
public:
    mipsel_boot_fragment() : fixed_size_fragment(1) {}
    const char* name() const override { return "mipsel boot block"; }
    result<> write_step(run_context& ctx, output_sink& sink) override {
        result<boot_block_state*> prepared = prepared_blocks(ctx);
        if (!prepared) return std::move(prepared).error();
        boot_block_state& b = **prepared;
        const boot_file_place place = place_of(*b.mipsel);
        message("Found mipsel boot loader %s: using extent %lu, #blocks %lu\n", ctx.opts.mipsel_boot.c_str(),
                static_cast<unsigned long>(place.extent), static_cast<unsigned long>(place.size));
        const mipsel_loader& l = b.loader;
        message("Parsed mipsel boot image %s: using loadaddr 0x%X, execaddr 0x%X, offset 0x%X, count 0x%X\n",
                b.loader_path.c_str(), l.load_address, l.exec_address, l.offset_blocks, l.count_blocks);
        uint8_t sector[2048];
        build_dec_boot_block(sector, l, place.extent);
        write_image_sectors(ctx, sink, sector, 1);
        return {};
    }
};

}  // namespace

// The fragment classes are local to this file, so these factories are how other code obtains them;
// the caller owns the result.
std::unique_ptr<output_fragment> make_alpha_boot_fragment() { return std::make_unique<alpha_boot_fragment>(); }
std::unique_ptr<output_fragment> make_hppa_boot_fragment() { return std::make_unique<hppa_boot_fragment>(); }
std::unique_ptr<output_fragment> make_alpha_hppa_boot_fragment() {
    return std::make_unique<alpha_hppa_boot_fragment>();
}
std::unique_ptr<output_fragment> make_mips_boot_fragment() { return std::make_unique<mips_boot_fragment>(); }
std::unique_ptr<output_fragment> make_mipsel_boot_fragment() { return std::make_unique<mipsel_boot_fragment>(); }

}  // namespace talvane
