// The volume: block addressing over the header and tail buffers, the
// Master Directory Block, the volume bitmap and its allocator, formatting,
// mounting, flushing and unmounting.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/encoding.h"
#include "hfs/apple_time.h"
#include "hfs/hfs_internal.h"

namespace talvane {

// Returns -1 so that a caller can record the error and leave in one statement. A later failure
// overwrites an earlier one.
int hfs_fail(hfs_control& ctl, int kind, const char* text, int code) {
    ctl.error.text = text;
    ctl.error.kind = kind;
    ctl.error.code = code;
    return -1;
}

namespace {

constexpr uint16_t HFS_SIGNATURE = 0x4244;
constexpr uint16_t ATTR_HARDWARE_LOCK = 0x0080;
constexpr uint16_t ATTR_UNMOUNTED = 0x0100;
constexpr uint16_t ATTR_SOFTWARE_LOCK = 0x8000;

// The sum is taken in 64 bits, so rounding up cannot wrap for 32-bit operands; b must not be zero.
uint32_t ceil_div(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

}  // namespace

// The bitmap as formatted: one bit for each allocation-block-sized unit of
// the volume's size (a few more than there are allocation blocks: the
// header and the alternate MDB take units too).
uint32_t hfs_volume::bitmap_blocks() const {
    // An allocation size below 512 would make the divisor zero, hence the floor of one.
    const uint32_t per = std::max<uint32_t>(blocks_per_alloc(), 1);
    // One 512-byte block holds 4096 bits: 1600 volume blocks at 4 per allocation block are 400
    // units, which take one bitmap block.
    return ceil_div(static_cast<uint32_t>(std::max(ctl.volume_blocks, 0)) / per, 4096);
}

// The time comes from the control block and not from the clock, so structures written under the
// same settings carry the same date.
uint32_t hfs_volume::now_mac() const { return unix_to_mac_time(ctl.now, ctl.zone_offset); }

// Finds a volume block in memory. The numbers run on from the header buffer straight into the tail
// buffer, because format places the two trees at allocation block 0, right behind the header. The
// pointer refers into a vector and is lost when format reassigns the buffers.
uint8_t* hfs_volume::block(uint32_t b) {
    const auto header = static_cast<uint32_t>(ctl.header_blocks);
    const auto tail = static_cast<uint32_t>(ctl.tail_blocks);
    if (b < header) {
        // The header buffer starts with map_blocks blocks that precede the volume, so volume block
        // 0 lies behind them.
        const std::size_t at = (static_cast<std::size_t>(ctl.map_blocks) + b) * HFS_BLOCK;
        return at + HFS_BLOCK <= ctl.header_buffer.size() ? ctl.header_buffer.data() + at : nullptr;
    }
    // Only the tree part of the tail is reachable by block number; the spare clump and the
    // alternate MDB behind it are not.
    if (b - header < tail) {
        const std::size_t at = static_cast<std::size_t>(b - header) * HFS_BLOCK;
        return at + HFS_BLOCK <= ctl.tail_buffer.size() ? ctl.tail_buffer.data() + at : nullptr;
    }
    return nullptr;
}

int hfs_volume::check_alloc_block(uint32_t n, bool write) {
    // The range check must come first, since block_used() indexes the bitmap without a check of
    // its own.
    if (n >= alloc_blocks) return hfs_fail(ctl, EIO, write ? "write nonexistent block" : "read nonexistent block");
    if (!block_used(n)) return hfs_fail(ctl, EIO, write ? "write unallocated block" : "read unallocated block");
    return 0;
}

// Changes the fields in memory only; write_mdb() carries them into the header buffer. A write also
// takes back the mark of a clean unmount.
void hfs_volume::note_write(uint32_t pieces) {
    attributes &= static_cast<uint16_t>(~ATTR_UNMOUNTED);
    modify_date = now_mac();
    write_count += pieces;
}

// Bits run from the most significant down: block 10 is mask 0x20 in byte 1. The free block count
// is left alone, so the caller has to adjust it, as allocate() does.
void hfs_volume::mark_blocks(uint32_t start, uint32_t count, bool used) {
    for (uint32_t n = start; n < start + count && n < alloc_blocks; ++n) {
        if (used)
            bitmap[n >> 3] |= static_cast<uint8_t>(0x80 >> (n & 7));
        else
            bitmap[n >> 3] &= static_cast<uint8_t>(~(0x80 >> (n & 7)));
    }
}

// Searches from alloc_ptr to the end of the volume, then from block 0 up to the starting point.
// The first run of `want` blocks ends the search; otherwise the longest run wins, the earliest
// found on a tie. With blocks 0, 1 and 8 of 10 used and alloc_ptr at 6, a want of 4 passes the
// runs at 6 and 9, wraps and takes 2 to 5. A want of 5 gets the same four blocks, so the caller
// must look at got.count.
int hfs_volume::allocate(uint32_t want, hfs_extent& got) {
    if (free_blocks == 0) return hfs_fail(ctl, ENOSPC, "volume full");
    const uint32_t total = alloc_blocks;
    // An extent stores its length in 16 bits.
    want = std::min<uint32_t>(want, 65535);
    // alloc_ptr equals the block count after a run that ended at the last block; the search then
    // starts over at 0.
    const uint32_t start = alloc_ptr < total ? alloc_ptr : 0;
    uint32_t best_start = 0, best_count = 0;
    uint32_t pos = start;
    bool wrapped = false;
    while (true) {
        while (pos < total && block_used(pos) && !(wrapped && pos >= start)) ++pos;
        // The second pass ends where the first began. A free run lying across that point is
        // therefore seen as two pieces.
        if (wrapped && pos >= start) break;
        if (pos >= total) {
            // A search that began at block 0 has seen the whole volume in one pass and needs no
            // second one.
            if (wrapped || start == 0) break;
            wrapped = true;
            pos = 0;
            continue;
        }
        const uint32_t run_start = pos;
        while (pos < total && !block_used(pos) && pos - run_start < want && !(wrapped && pos >= start)) ++pos;
        const uint32_t run = pos - run_start;
        if (run > best_count) {
            best_count = run;
            best_start = run_start;
        }
        // The scan above stops at `want` blocks, so a longer free run also ends here with exactly
        // the length asked for.
        if (run == want) break;
    }
    // free_blocks was not zero, so finding no run, or a run longer than the free count, means that
    // the bitmap and the count disagree.
    if (best_count == 0 || best_count > free_blocks) return hfs_fail(ctl, EIO, "bad volume bitmap or free block count");
    mark_blocks(best_start, best_count, true);
    free_blocks = static_cast<uint16_t>(free_blocks - best_count);
    // The next search starts behind this run, which keeps successive allocations in ascending
    // order until the end is reached.
    alloc_ptr = static_cast<uint16_t>(std::min<uint32_t>(best_start + best_count, 65535));
    got.start = static_cast<uint16_t>(best_start);
    got.count = static_cast<uint16_t>(best_count);
    return 0;
}

// Serializes the fields into volume block 2 at the fixed big-endian offsets of the HFS format;
// read_mdb() mirrors these offsets, so a change to one needs the same change in the other.
int hfs_volume::write_mdb() {
    uint8_t* m = block(2);
    if (!m) return hfs_fail(ctl, EIO, "should not happen!");
    // Clearing first leaves zeros in the bytes without a field here, such as 0x7C to 0x81, and
    // behind a short name.
    std::memset(m, 0, HFS_BLOCK);
    set_16_be(m + 0x00, HFS_SIGNATURE);
    set_32_be(m + 0x02, create_date);
    set_32_be(m + 0x06, modify_date);
    set_16_be(m + 0x0A, attributes);
    set_16_be(m + 0x0C, files_in_root);
    set_16_be(m + 0x0E, bitmap_start);
    set_16_be(m + 0x10, alloc_ptr);
    set_16_be(m + 0x12, alloc_blocks);
    set_32_be(m + 0x14, alloc_size);
    set_32_be(m + 0x18, clump_size);
    set_16_be(m + 0x1C, first_alloc);
    set_32_be(m + 0x1E, next_id);
    set_16_be(m + 0x22, free_blocks);
    // A length byte and up to 27 characters fill the space from 0x24 to 0x3F; a longer name would
    // run into the backup date at 0x40.
    m[0x24] = static_cast<uint8_t>(std::min<std::size_t>(name.size(), 27));
    std::memcpy(m + 0x25, name.data(), m[0x24]);
    set_32_be(m + 0x40, backup_date);
    set_16_be(m + 0x44, sequence);
    set_32_be(m + 0x46, write_count);
    set_32_be(m + 0x4A, extents.clump_size);
    set_32_be(m + 0x4E, catalog.clump_size);
    set_16_be(m + 0x52, folders_in_root);
    set_32_be(m + 0x54, file_count);
    set_32_be(m + 0x58, folder_count);
    for (int i = 0; i < 8; ++i) set_32_be(m + 0x5C + 4 * i, finder_info[i]);
    set_32_be(m + 0x82, extents.file_size);
    put_extents(m + 0x86, extents.extents);
    set_32_be(m + 0x92, catalog.file_size);
    put_extents(m + 0x96, catalog.extents);
    // The copy is made only when the tail has room beyond the trees and the spare clump, and the
    // buffer really has that size.
    if (ctl.tail_total > ctl.tail_blocks + ctl.clump_blocks && ctl.tail_buffer.size() >= static_cast<std::size_t>(ctl.tail_total) * HFS_BLOCK)
        std::memcpy(ctl.alternate_mdb(), m, HFS_BLOCK);
    return 0;
}

// Fills the volume from block 2. The allocation size is checked last, when the other fields are
// already overwritten, so a volume that fails here must be dropped, as volume_mount() does.
int hfs_volume::read_mdb() {
    const uint8_t* m = block(2);
    if (!m || get_16_be(m) != HFS_SIGNATURE) return hfs_fail(ctl, EINVAL, "not a Macintosh HFS volume");
    create_date = get_32_be(m + 0x02);
    modify_date = get_32_be(m + 0x06);
    attributes = static_cast<uint16_t>(get_16_be(m + 0x0A));
    files_in_root = static_cast<uint16_t>(get_16_be(m + 0x0C));
    bitmap_start = static_cast<uint16_t>(get_16_be(m + 0x0E));
    alloc_ptr = static_cast<uint16_t>(get_16_be(m + 0x10));
    alloc_blocks = static_cast<uint16_t>(get_16_be(m + 0x12));
    alloc_size = get_32_be(m + 0x14);
    clump_size = get_32_be(m + 0x18);
    first_alloc = static_cast<uint16_t>(get_16_be(m + 0x1C));
    next_id = get_32_be(m + 0x1E);
    free_blocks = static_cast<uint16_t>(get_16_be(m + 0x22));
    // The stored length is capped as well, so a larger byte cannot pull the following fields into
    // the name.
    name.assign(reinterpret_cast<const char*>(m + 0x25), std::min<std::size_t>(m[0x24], 27));
    backup_date = get_32_be(m + 0x40);
    sequence = static_cast<uint16_t>(get_16_be(m + 0x44));
    write_count = get_32_be(m + 0x46);
    extents.clump_size = get_32_be(m + 0x4A);
    catalog.clump_size = get_32_be(m + 0x4E);
    folders_in_root = static_cast<uint16_t>(get_16_be(m + 0x52));
    file_count = get_32_be(m + 0x54);
    folder_count = get_32_be(m + 0x58);
    for (int i = 0; i < 8; ++i) finder_info[i] = get_32_be(m + 0x5C + 4 * i);
    extents.file_size = get_32_be(m + 0x82);
    extents.extents = get_extents(m + 0x86);
    catalog.file_size = get_32_be(m + 0x92);
    catalog.extents = get_extents(m + 0x96);
    // Block arithmetic divides by alloc_size / 512, which has to be a whole number above zero.
    if (alloc_size == 0 || alloc_size % HFS_BLOCK != 0) return hfs_fail(ctl, EINVAL, "bad volume allocation block size");
    return 0;
}

// Copies the bitmap into its blocks behind the MDB. The blocks are counted from the volume size
// and may hold more bits than the vector: 398 allocation blocks fill 50 bytes, and the other 462
// bytes of the block become zero.
int hfs_volume::write_bitmap() {
    const uint32_t blocks = bitmap_blocks();
    for (uint32_t i = 0; i < blocks; ++i) {
        uint8_t* b = block(bitmap_start + i);
        if (!b) return hfs_fail(ctl, EIO, "should not happen!");
        std::memset(b, 0, HFS_BLOCK);
        const std::size_t from = static_cast<std::size_t>(i) * HFS_BLOCK;
        if (from < bitmap.size()) std::memcpy(b, bitmap.data() + from, std::min<std::size_t>(HFS_BLOCK, bitmap.size() - from));
    }
    return 0;
}

namespace {

// The checks a tree file of a mounted volume must pass.
int check_tree_file(hfs_volume& vol, const hfs_btree& t) {
    hfs_control& ctl = vol.ctl;
    if (t.extents[0].count == 0) return hfs_fail(ctl, EIO, "empty file extent");
    uint64_t blocks = 0;
    for (const hfs_extent& e : t.extents) {
        // The sum is formed in 32 bits, because two 16-bit values can add up to more than 65535.
        if (static_cast<uint32_t>(e.start) + e.count > vol.alloc_blocks)
            return hfs_fail(ctl, EIO, "file extents exceed physical size");
        blocks += e.count;
    }
    // The block total is 64 bits wide, so the product does not wrap for large allocation blocks.
    if (t.file_size > blocks * vol.alloc_size) return hfs_fail(ctl, EIO, "file size exceeds physical length");
    if (t.file_size % NODE_SIZE != 0) return hfs_fail(ctl, EIO, "file extents exceed file physical length");
    return 0;
}

// The MDB goes last, so that it records whatever the earlier steps leave in the volume's fields.
int flush_volume(hfs_volume& vol, bool trees) {
    if (trees && (vol.extents.write_header() != 0 || vol.catalog.write_header() != 0)) return -1;
    if (vol.write_bitmap() != 0) return -1;
    return vol.write_mdb();
}

}  // namespace

// Builds an empty volume entirely in the control's two buffers. The sizes are checked first and
// the buffers laid out from them; then a temporary hfs_volume allocates the trees, inserts the
// root folder and is flushed. That object ends with the function, so the buffers and the sizes in
// the control are the result, from which volume_mount() starts.
int volume_format(hfs_control& ctl, int partition, const std::string& name) {
    (void)partition;   // one volume per image, never inside a partition of its own
    ctl.error = hfs_error{};
    if (name.find(':') != std::string::npos) return hfs_fail(ctl, EINVAL, "volume name may not contain colons");
    if (name.empty() || name.size() > 27) return hfs_fail(ctl, EINVAL, "volume name must be 1-27 chars");
    // 1600 blocks of 512 bytes are 800K.
    if (ctl.volume_blocks < 1600) return hfs_fail(ctl, EINVAL, "volume size must be >= 800K");
    const int32_t block_size = ctl.allocation_block_size;
    if (block_size <= 0 || block_size % HFS_BLOCK != 0) return hfs_fail(ctl, EINVAL, "bad volume allocation block size");
    const uint32_t per = static_cast<uint32_t>(block_size / HFS_BLOCK);
    const uint32_t volume = static_cast<uint32_t>(ctl.volume_blocks);
    const uint32_t bitmap = ceil_div(volume / per, 4096);
    const auto map = static_cast<uint32_t>(std::max(ctl.map_blocks, 0));
    // The three extra blocks are the two boot blocks and the MDB. The map blocks are added before
    // rounding and taken off after it, so that map and header together fill whole allocation
    // blocks: 4 blocks per unit, 1 bitmap block and 1 map block give 4 * 2 - 1 = 7.
    const uint32_t first = per * ceil_div(bitmap + 3 + map, per) - map;
    // The allocation blocks end before the alternate MDB, in the volume's
    // second-to-last block.
    const uint32_t alloc_blocks = volume >= first + 2 ? (volume - 2 - first) / per : 0;
    // Counts and block numbers are 16 bits wide on the volume.
    if (alloc_blocks < 1 || alloc_blocks > 65535) return hfs_fail(ctl, EINVAL, "bad volume allocation block size");
    const auto extents_clump = static_cast<uint32_t>(std::max(ctl.extents_clump, 0));
    // Multiplied in 64 bits, so that an oversized catalog is caught by the limit below and does
    // not wrap. Being a multiple of the extents clump, it needs no separate check for whole
    // allocation blocks.
    const uint64_t catalog_clump = static_cast<uint64_t>(std::max(ctl.catalog_factor, 0)) * extents_clump;
    if (extents_clump < 2 * NODE_SIZE || extents_clump % static_cast<uint32_t>(block_size) != 0 ||
        catalog_clump < 2 * NODE_SIZE || catalog_clump > UINT32_MAX / 2)
        return hfs_fail(ctl, EINVAL, "tree clump sizes must be whole allocation blocks of two nodes or more");
    const uint32_t default_clump = 4 * static_cast<uint32_t>(block_size);
    if ((extents_clump + catalog_clump) / static_cast<uint32_t>(block_size) > alloc_blocks)
        return hfs_fail(ctl, ENOSPC, "volume full");

    // block() finds its buffer by these sizes, so they have to be set before the trees are
    // created.
    ctl.header_blocks = static_cast<int32_t>(first);
    ctl.tail_blocks = static_cast<int32_t>((extents_clump + catalog_clump) / HFS_BLOCK);
    ctl.clump_blocks = static_cast<int32_t>(default_clump / HFS_BLOCK);
    // The tail ends with one allocation block (two 512-byte blocks at
    // least) whose second-to-last 512 bytes are the alternate MDB's.
    const uint32_t end_blocks = std::max<uint32_t>(per, 2);
    // The tail holds the trees, a spare clump of four allocation blocks and the end block. With
    // 2048-byte allocation blocks the last two are 16 and 4 blocks.
    ctl.tail_total = ctl.tail_blocks + ctl.clump_blocks + static_cast<int32_t>(end_blocks);
    ctl.tail_buffer.assign(static_cast<std::size_t>(extents_clump + catalog_clump + default_clump) +
                               std::size_t{end_blocks} * HFS_BLOCK,
                           0);
    ctl.header_buffer.assign(static_cast<std::size_t>(map + first) * HFS_BLOCK, 0);

    hfs_volume vol(ctl);
    vol.create_date = vol.modify_date = vol.now_mac();
    vol.attributes = 0;
    vol.bitmap_start = 3;
    vol.alloc_ptr = 0;
    vol.alloc_blocks = static_cast<uint16_t>(alloc_blocks);
    vol.alloc_size = static_cast<uint32_t>(block_size);
    vol.clump_size = default_clump;
    vol.first_alloc = static_cast<uint16_t>(first);
    vol.next_id = HFS_FIRST_USER_ID;
    vol.free_blocks = static_cast<uint16_t>(alloc_blocks);
    vol.name = name;
    // One bit per allocation block, rounded up to whole bytes. It starts clear, in step with
    // free_blocks, as allocate() expects.
    vol.bitmap.assign((alloc_blocks + 7) / 8, 0);

    // The extents file from allocation block 0, the catalog file after it.
    hfs_extent got;
    // The bitmap is empty and alloc_ptr is 0, so this run starts at block 0 and the catalog's
    // follows directly. volume_unmount() relies on that layout when it moves the trees.
    if (vol.allocate(extents_clump / static_cast<uint32_t>(block_size), got) != 0) return -1;
    vol.extents.extents = {got, {}, {}};
    vol.extents.file_size = got.count * static_cast<uint32_t>(block_size);
    vol.extents.clump_size = extents_clump;
    if (vol.allocate(static_cast<uint32_t>(catalog_clump / static_cast<uint32_t>(block_size)), got) != 0) return -1;
    vol.catalog.extents = {got, {}, {}};
    vol.catalog.file_size = got.count * static_cast<uint32_t>(block_size);
    vol.catalog.clump_size = static_cast<uint32_t>(catalog_clump);
    // allocate() may return a shorter run than asked for, which would leave a tree smaller than
    // its clump.
    if (vol.extents.file_size != extents_clump || vol.catalog.file_size != catalog_clump)
        return hfs_fail(ctl, EIO, "bad volume bitmap or free block count");
    // The trees need their header nodes before the first record can be inserted below.
    if (vol.extents.create(EXTENTS_KEY_MAX) != 0 || vol.catalog.create(CATALOG_KEY_MAX) != 0) return -1;

    // The root folder and its thread.
    uint8_t folder[FOLDER_RECORD_SIZE] = {};
    folder[0] = REC_FOLDER;
    set_32_be(folder + 6, HFS_ROOT_ID);
    set_32_be(folder + 10, vol.now_mac());
    set_32_be(folder + 14, vol.now_mac());
    // The root is filed like another folder, under its parent's id and its own name, which is the
    // volume name.
    std::vector<uint8_t> key = catalog_key(HFS_ROOT_PARENT_ID, name);
    if (vol.catalog.insert(key.data(), folder, sizeof folder) != 0) return -1;
    uint8_t thread[THREAD_RECORD_SIZE] = {};
    thread[0] = REC_FOLDER_THREAD;
    set_32_be(thread + 10, HFS_ROOT_PARENT_ID);
    thread[14] = static_cast<uint8_t>(name.size());
    std::memcpy(thread + 15, name.data(), name.size());
    // A thread is filed under the folder's own id with an empty name. Its data holds the parent id
    // and the name, so the folder's record can be found from the id alone.
    key = catalog_key(HFS_ROOT_ID, "");
    if (vol.catalog.insert(key.data(), thread, sizeof thread) != 0) return -1;

    // Boot blocks 0 and 1 stay zero.
    return flush_volume(vol, true);
}

void hfs_volume_deleter::operator()(hfs_volume* vol) const { delete vol; }

// Rebuilds a volume from the buffers that format or an earlier flush filled. Failure gives a null
// pointer, with the reason in the control's error slot; the half-read volume is released by its
// deleter.
hfs_volume_ptr volume_mount(hfs_control& ctl) {
    ctl.error = hfs_error{};
    hfs_volume_ptr vol(new hfs_volume(ctl));
    if (vol->read_mdb() != 0) return nullptr;
    const uint32_t bitmap_end = vol->bitmap_start + vol->bitmap_blocks();
    // The bitmap has to lie behind the MDB in block 2 and end before the first allocation block,
    // and the whole header must be inside the header buffer's range.
    if (vol->bitmap_start < 3 || bitmap_end > vol->first_alloc ||
        vol->first_alloc > static_cast<uint32_t>(ctl.header_blocks)) {
        hfs_fail(ctl, EIO, "volume bitmap collides with volume data");
        return nullptr;
    }
    vol->bitmap.assign((vol->alloc_blocks + 7u) / 8, 0);
    for (uint32_t i = 0; i < vol->bitmap_blocks(); ++i) {
        const uint8_t* b = vol->block(vol->bitmap_start + i);
        if (!b) {
            hfs_fail(ctl, EIO, "should not happen!");
            return nullptr;
        }
        const std::size_t from = static_cast<std::size_t>(i) * HFS_BLOCK;
        // The bitmap blocks can outnumber those the vector needs; the surplus is not read.
        if (from >= vol->bitmap.size()) break;
        std::memcpy(vol->bitmap.data() + from, b, std::min<std::size_t>(HFS_BLOCK, vol->bitmap.size() - from));
    }
    // The extents are checked before load(), which reads the header node and the node map from the
    // tree file they describe.
    if (check_tree_file(*vol, vol->extents) != 0 || check_tree_file(*vol, vol->catalog) != 0) return nullptr;
    if (vol->extents.load() != 0 || vol->catalog.load() != 0) return nullptr;
    vol->cwd = HFS_ROOT_ID;
    return vol;
}

namespace {

int store_open_files(hfs_volume& vol) {
    for (const auto& f : vol.open_files)
        if (hfs_store_file(*f) != 0) return -1;
    return 0;
}

}  // namespace

// Open files are stored first, because their records go into the catalog, whose header is written
// afterwards. The files stay open and the volume stays mounted.
int volume_flush(hfs_volume& vol) {
    if (!vol.mounted) return hfs_fail(vol.ctl, EINVAL, "no volume is current");
    if (store_open_files(vol) != 0) return -1;
    return flush_volume(vol, true);
}

// Closes the files and flushes, then, with a nonzero end_block, gives the trees their final
// position and marks the volume full and locked. end_block counts 512-byte blocks from the start
// of the map, as base does. The volume counts as unmounted from the flush on, even when a later
// step fails.
int volume_unmount(hfs_volume& vol, int64_t end_block, bool locked) {
    hfs_control& ctl = vol.ctl;
    if (!vol.mounted) return hfs_fail(ctl, EINVAL, "no volume is current");
    // The loop relies on hfs_close_file() taking the file off the list.
    while (!vol.open_files.empty())
        if (hfs_close_file(*vol.open_files.back()) != 0) return -1;
    vol.cwd = HFS_ROOT_ID;
    if (volume_flush(vol) != 0) return -1;
    vol.mounted = false;
    // With no end block the trees keep the position they were formatted at, and the bitmap and
    // lock bits stay as flushed.
    if (end_block == 0) return 0;

    // The trees move to the end of the file data, where the writer puts the
    // tail; their contents stay in the tail buffer.
    const int64_t base = static_cast<int64_t>(vol.first_alloc) + ctl.map_blocks;
    const uint32_t per = vol.blocks_per_alloc();
    if (end_block < base || (end_block - base) % per != 0) return hfs_fail(ctl, EINVAL, "should not happen!");
    // With a base of 8 and 4 blocks per unit, end_block 4008 gives allocation block 1000; an
    // extents file of 10 blocks then puts the catalog at 1010.
    const int64_t at = (end_block - base) / per;
    const uint32_t tree_blocks = vol.extents.extents[0].count + vol.catalog.extents[0].count;
    if (at + tree_blocks > vol.alloc_blocks) return hfs_fail(ctl, EINVAL, "file extents exceed physical size");
    const uint16_t catalog_offset = vol.catalog.extents[0].start;   // the extents file's length
    vol.extents.extents[0].start = static_cast<uint16_t>(at);
    vol.catalog.extents[0].start = static_cast<uint16_t>(at + catalog_offset);

    // Everything counts as allocated: the ISO 9660 structures too.
    std::fill(vol.bitmap.begin(), vol.bitmap.end(), 0xFF);
    vol.free_blocks = 0;
    vol.attributes |= ATTR_HARDWARE_LOCK;
    if (locked) vol.attributes |= ATTR_SOFTWARE_LOCK;
    if (vol.write_bitmap() != 0) return -1;
    // write_bitmap() left zeros behind the last allocation block's byte; filling whole blocks
    // marks those surplus units as used too.
    for (uint32_t i = 0; i < vol.bitmap_blocks(); ++i)
        if (uint8_t* b = vol.block(vol.bitmap_start + i)) std::memset(b, 0xFF, HFS_BLOCK);
    // Set just before the last MDB write, since note_write() clears this bit.
    vol.attributes |= ATTR_UNMOUNTED;
    return vol.write_mdb();
}

// Copies the counters from memory, so the result does not follow later changes to the volume.
hfs_volume_info volume_info(const hfs_volume& vol) {
    hfs_volume_info i;
    i.allocation_blocks = vol.alloc_blocks;
    i.free_blocks = vol.free_blocks;
    i.first_allocation_block = vol.first_alloc;
    i.file_count = vol.file_count;
    i.folder_count = vol.folder_count;
    i.next_id = vol.next_id;
    i.catalog_depth = vol.catalog.depth;
    i.catalog_nodes = vol.catalog.total_nodes;
    i.catalog_free_nodes = vol.catalog.free_nodes;
    i.catalog_records = vol.catalog.leaf_records;
    return i;
}

}  // namespace talvane
