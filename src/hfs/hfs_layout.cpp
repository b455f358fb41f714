#include "hfs/hfs_layout.h"

#include <algorithm>

#include "core/encoding.h"
#include "core/passes.h"
#include "core/run_context.h"
#include "tree/caches.h"
#include "writer/directories.h"
#include "writer/writer_state.h"

namespace talvane {

namespace {

constexpr int64_t SECTOR = 2048;

int64_t round_up(int64_t value, int64_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

int32_t hfs_block_size(int64_t n) {
    return static_cast<int32_t>(round_up(((n >> 16) + 1) * 512, SECTOR));
}

int64_t hfs_extents_clump(int64_t n, int64_t max_clump) {
    const int64_t block = hfs_block_size(n);
    const int64_t per = block / 512;
    const int64_t bitmap = (n / per + 4095) / 4096;
    const int64_t blocks = std::max<int64_t>((n - bitmap - 5) / per, 0);
    int64_t clump = (blocks / 128) * block;
    if (max_clump < clump)
        clump = max_clump;
    else
        clump = clump * per / ((n >> 16) + 1);
    return round_up(clump, block);
}

int64_t pending_blocks_for_hfs(const run_context& ctx, int32_t block_size) {
    const std::vector<pending_file>& files = ctx.state<writer_state>().pending_files;
    if (files.size() > 65535) return -1;
    int64_t blocks = 0;
    for (const pending_file& p : files) blocks += round_up(static_cast<int64_t>(p.size), block_size) / 512;
    return blocks;
}

result<uint32_t> realign_for_hfs(run_context& ctx, int32_t block_size, uint32_t first, int32_t header_blocks) {
    const int64_t ahead = static_cast<int64_t>(first - ctx.session_first_extent);
    int64_t sector = round_up((header_blocks + 4 * ahead) * 512, block_size) / SECTOR - header_blocks / 4 +
                     ctx.session_first_extent;
    inode_cache_flush(ctx);
    for (pending_file& p : ctx.state<writer_state>().pending_files) {
        if (sector > static_cast<int64_t>(LAST_IMAGE_SECTOR)) return image_too_large();
        const auto at = static_cast<uint32_t>(sector);
        p.extent = at;
        const int64_t size = static_cast<int64_t>(p.size);
        const int64_t sectors = round_up(size, block_size) / SECTOR;
        p.pad_sectors = static_cast<uint32_t>(sectors - (size + SECTOR - 1) / SECTOR);
        if (file_node* e = p.entry) {
            e->start_sector = at;
            set_32_both(e->isorec.extent, at);
            if (!e->hfs_entry()) TALVANE_TRY(inode_cache_add(ctx, *e));
        }
        sector += sectors;
    }
    if (sector > static_cast<int64_t>(LAST_IMAGE_SECTOR)) return image_too_large();
    // Entries that share their data with a file placed above follow it.
    walk_directories(ctx.tree.image_root, [&](dir_node& d) {
        for (file_node* e = d.entries; e != nullptr; e = e->next) {
            if (e->hfs_entry() || e->is_dir()) continue;
            if (const inode_record* s = inode_cache_find(ctx, e->device, e->inode)) {
                e->start_sector = s->start_sector;
                set_32_both(e->isorec.extent, s->start_sector);
            }
        }
        return true;
    });
    inode_cache_flush(ctx);
    return static_cast<uint32_t>(sector);
}

result<int64_t> append_padding_file(run_context& ctx, int64_t blocks) {
    const int64_t sectors = (blocks + 3) / 4;
    pending_file p;
    p.zeros = true;
    p.size = static_cast<uint32_t>(blocks * 512);
    p.extent = ctx.next_free_sector;
    ctx.state<writer_state>().pending_files.push_back(p);
    TALVANE_TRY(advance_next_free_sector(ctx, static_cast<uint64_t>(sectors)));
    return sectors * 4;
}

}  // namespace talvane
