/*
 * Builds the boot partition entries for PReP and CHRP machines and stores them, with the boot
 * signature, in block 0. make_prep_label collects the list first, the CHRP entry ahead of the PReP
 * files, and returns a failure at the first path missing from the image tree, before block 0 is
 * touched. Only then does write_prep_table run, and an entry's position in the list decides its
 * slot.
 */
#include "boot/prep_label.h"

#include <algorithm>
#include <cstring>

#include "core/encoding.h"
#include "core/messages.h"
#include "core/run_context.h"
#include "tree/tree_ops.h"

namespace talvane {

namespace {

constexpr std::size_t TABLE = 446;
constexpr std::size_t ENTRY = 16;
constexpr int ENTRIES = 4;

void chs_filler(uint8_t* p) { std::memset(p, 0xFF, 3); }

}  // namespace

void write_prep_table(uint8_t* block0, const std::vector<prep_entry>& entries) {
    block0[510] = 0x55;
    block0[511] = 0xAA;
    for (int i = 0; i < ENTRIES; ++i) {
        uint8_t* p = block0 + TABLE + ENTRY * static_cast<std::size_t>(i);
        chs_filler(p + 1);
        chs_filler(p + 5);
        // A slot without an entry gets only its six CHS filler bytes; its other ten bytes keep
        // what block0 already held.
        if (static_cast<std::size_t>(i) >= entries.size()) continue;
        const prep_entry& e = entries[static_cast<std::size_t>(i)];
        p[0] = 0x80;
        p[4] = e.chrp ? CHRP_PARTITION_TYPE : PREP_PARTITION_TYPE;
        set_32_le(p + 8, static_cast<uint32_t>(std::min<uint64_t>(e.first_block, 0xFFFFFFFFu)));
        // The count field holds the whole count (for CHRP too), up to its
        // largest value.
        set_32_le(p + 12, static_cast<uint32_t>(std::min<uint64_t>(e.blocks, 0xFFFFFFFFu)));
    }
}

result<> make_prep_label(run_context& ctx, uint8_t* block0) {
    const settings& o = ctx.opts;
    if (o.verbose > 1)
        message("Creating %d PReP boot partition(s)\n", static_cast<int>(o.prep_boot.size()) + (o.chrp_boot ? 1 : 0));
    std::vector<prep_entry> entries;
    if (o.chrp_boot) {
        message("CHRP boot partition 1\n");
        prep_entry e;
        e.chrp = true;
        // Sectors of 2048 bytes become 512-byte blocks, widened first so the product cannot wrap:
        // 1000 sectors give 4000 blocks. first_block stays 0.
        e.blocks = uint64_t(ctx.next_free_sector - ctx.session_first_extent) * 4;
        entries.push_back(e);
    }
    for (const std::string& path : o.prep_boot) {
        const file_node* file = search_tree_file(ctx, ctx.tree.image_root, path);
        if (!file)
            return failure_with_hint(1, "-prep-boot names a file inside the image, relative to its root, not a host path",
                                     "Uh oh, I cant find the boot image \"%s\"!\n", path.c_str());
        message("PReP boot partition %d is \"%s\"\n", static_cast<int>(entries.size()) + 1, path.c_str());
        prep_entry e;
        // The extent must already be final here; extent 100 becomes block 400.
        e.first_block = uint64_t(get_32_le(file->isorec.extent)) * 4;
        e.blocks = uint64_t(file->size) / 512 + 1;
        entries.push_back(e);
    }
    write_prep_table(block0, entries);
    return {};
}

}  // namespace talvane
