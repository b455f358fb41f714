// The HFS hybrid's share of the file layout: the allocation block size and
// extents clump chosen from the image size, and the operations on the
// writer's pending files that make the ISO 9660 file data usable as HFS
// forks (each file on an allocation-block boundary, padded to whole
// allocation blocks; a padding file that brings a small image up to the
// smallest HFS volume).
#pragma once

#include "core/failure.h"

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
// Places the pending files again from the first file-data sector `first`
// on, each on an allocation block (`header_blocks`: 512-byte blocks of the
// session before the HFS volume's first allocation block), padded to whole
// allocation blocks; entries that share data with them follow.  Returns the
// sector after the last file.
result<uint32_t> realign_for_hfs(run_context& ctx, int32_t block_size, uint32_t first, int32_t header_blocks);
// Appends a pending file of `blocks` 512-byte blocks of zeros at
// next_free_sector, which grows by its sectors; returns its blocks rounded
// up to whole sectors.
result<int64_t> append_padding_file(run_context& ctx, int64_t blocks);

}  // namespace talvane
