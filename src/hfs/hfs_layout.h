// The HFS hybrid's share of the file layout: the allocation block size and
// extents clump chosen from the image size, the placement policy under
// which the writer places its plan so that the ISO 9660 file data is usable
// as HFS forks (each file on an allocation-block boundary, padded to whole
// allocation blocks), and the padding file that brings a small image up to
// the smallest HFS volume.
#pragma once

#include "core/failure.h"
#include "writer/writer_state.h"

#include <cstdint>

namespace talvane {

struct run_context;

// Allocation block size in bytes for a volume of n 512-byte blocks: 2048
// below 128 MiB, then 512 more per 32 MiB, rounded up to whole sectors.
int32_t hfs_block_size(int64_t n);
// Size in bytes of the extents file (and the unit of the catalog file) for
// a volume of n 512-byte blocks, at most `max_clump` for the default
// shape, in whole allocation blocks.
int64_t hfs_extents_clump(int64_t n, int64_t max_clump);

// 512-byte blocks the pending files take when each is rounded up to whole
// allocation blocks of `block_size` bytes; -1 with more than 65535 files.
int64_t pending_blocks_for_hfs(const run_context& ctx, int32_t block_size);
// The files from the first file-data sector on, each on an allocation block
// of `block_size` bytes (`header_blocks`: 512-byte blocks of the session
// before the HFS volume's first allocation block, `session_first`: the
// session's first sector), padded to whole allocation blocks.
class hfs_placement final : public placement_policy {
public:
    hfs_placement(uint32_t session_first, int32_t block_size, int32_t header_blocks)
        : session_first_(session_first), block_size_(block_size), header_blocks_(header_blocks) {}
    uint32_t first_sector(uint32_t first_free) const override;
    uint32_t pad_sectors(const pending_file& file) const override;

private:
    uint32_t session_first_;
    int32_t block_size_;
    int32_t header_blocks_;
};
// Appends a pending file of `blocks` 512-byte blocks of zeros at
// next_free_sector, which grows by its sectors; returns its blocks rounded
// up to whole sectors.
result<int64_t> append_padding_file(run_context& ctx, int64_t blocks);

}  // namespace talvane
