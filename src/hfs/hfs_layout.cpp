/*
 * Derives allocation block and clump sizes from the image size in integer arithmetic, then aligns
 * file data to them. Three units meet here: bytes, 512-byte HFS blocks and 2048-byte sectors, four
 * blocks to a sector. The block size comes first, because the clump, the block count and the
 * placement all round to it. A padding file joins the same pending list that the block count
 * walks.
 */
#include "hfs/hfs_layout.h"

#include <algorithm>

#include "core/encoding.h"
#include "core/passes.h"
#include "core/run_context.h"
#include "writer/writer_state.h"

namespace talvane {

namespace {

constexpr int64_t SECTOR = 2048;

int64_t round_up(int64_t value, int64_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

int32_t hfs_block_size(int64_t n) {
    // The unit grows with n so that the block count fits in 16 bits; n = 262144 gives 5 * 512 =
    // 2560, rounded up to 4096.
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

uint32_t hfs_placement::first_sector(uint32_t first_free) const {
    const int64_t ahead = static_cast<int64_t>(first_free - session_first_);
    // With 8 header blocks, 4096-byte allocation blocks and a session at 0, free sector 21 gives
    // 92 * 512 = 47104, rounded up to 49152, so sector 24 - 2 = 22.
    const int64_t sector = round_up((header_blocks_ + 4 * ahead) * 512, block_size_) / SECTOR - header_blocks_ / 4 +
                           session_first_;
    // Beyond the sectors an image can have: the placement refuses it.
    return sector > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(sector);
}

uint32_t hfs_placement::pad_sectors(const pending_file& file) const {
    const int64_t size = static_cast<int64_t>(file.size);
    return static_cast<uint32_t>(round_up(size, block_size_) / SECTOR - (size + SECTOR - 1) / SECTOR);
}

result<int64_t> append_padding_file(run_context& ctx, int64_t blocks) {
    const int64_t sectors = (blocks + 3) / 4;
    pending_file p;
    p.zeros = true;
    p.size = static_cast<uint32_t>(blocks * 512);
    // Read before the advance below moves the free sector on.
    p.extent = ctx.next_free_sector;
    ctx.state<writer_state>().pending_files.push_back(p);
    TALVANE_TRY(advance_next_free_sector(ctx, static_cast<uint64_t>(sectors)));
    return sectors * 4;
}

}  // namespace talvane
