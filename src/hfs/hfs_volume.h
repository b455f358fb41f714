// The in-memory HFS volume engine.
//
// A volume is built in two buffers that the image writer places: the header
// (an optional partition-map area, then HFS blocks 0 up to the first
// allocation block: boot blocks, Master Directory Block, volume bitmap) and
// the tail (the extents and catalog B*-tree files, one clump for the Finder's
// desktop database, and one allocation block, of two 512-byte blocks at
// least, whose second-to-last 512 bytes hold the alternate MDB, so that it
// lies 1024 bytes before the volume's end).  The allocation blocks end
// before the alternate MDB.
// File data is never stored: a fork is only accounted (its allocation blocks
// are taken in the bitmap) and, when it is closed, pointed at the place where
// the image already holds its bytes.
//
// Usage: volume_format, volume_mount, catalog and fork operations,
// volume_flush, volume_unmount with the block that ends the file data (the
// trees move there).  Every failing call returns -1 (or null) and leaves its
// text and kind in hfs_control::error; a catalog that outgrows its first
// extent fails with the code HFS_CATALOG_OVERFLOW, which the caller answers
// by building again with a larger catalog.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "hfs/hfs_entry.h"

namespace talvane {

constexpr int HFS_CATALOG_OVERFLOW = -9999;
constexpr int HFS_BLOCK = 512;
constexpr uint32_t HFS_ROOT_ID = 2;
constexpr uint32_t HFS_ROOT_PARENT_ID = 1;
constexpr uint32_t HFS_FIRST_USER_ID = 16;

// The last failure of the engine: its text (empty for memory exhaustion),
// its kind as a system error number, and the distinguished code of a
// catalog overflow (0 otherwise).
struct hfs_error {
    std::string text;
    int kind = 0;
    int code = 0;
};

// The link between the engine and the image layout.
struct hfs_control {
    int32_t tail_blocks = 0;     // 512-byte blocks of the extents file plus the catalog file
    int32_t header_blocks = 0;   // HFS blocks before the first allocation block
    int32_t clump_blocks = 0;    // the default clump in 512-byte blocks
    int32_t tail_total = 0;      // tail blocks + clump blocks + one allocation block (two blocks at least)
    int32_t map_blocks = 0;      // blocks in front of the volume for a partition map
    int32_t volume_blocks = 0;   // size of the HFS volume in 512-byte blocks
    std::vector<uint8_t> tail_buffer;
    std::vector<uint8_t> header_buffer;   // (map blocks + header blocks) x 512
    int32_t allocation_block_size = 2048;
    int32_t extents_clump = 0;            // bytes
    int32_t max_extents_clump = 4194304;
    int32_t catalog_factor = 2;           // catalog size = factor x extents clump
    std::string error_text;               // messages of the volume builder
    hfs_error error;                      // the engine's last failure
    std::time_t now = 0;                  // the run's time: every date the engine writes
    long zone_offset = 0;                 // seconds east of UTC, for Macintosh dates

    // HFS block 0 inside the header buffer.
    uint8_t* header() { return header_buffer.data() + static_cast<std::size_t>(map_blocks) * HFS_BLOCK; }
    // The alternate MDB inside the tail buffer: the volume's second-to-last
    // 512-byte block, where readers look for it (the tail ends the volume),
    // after the last allocation block.
    uint8_t* alternate_mdb() { return tail_buffer.data() + static_cast<std::size_t>(tail_total - 2) * HFS_BLOCK; }
};

struct hfs_volume;
struct hfs_file;

struct hfs_volume_deleter {
    void operator()(hfs_volume* vol) const;
};
using hfs_volume_ptr = std::unique_ptr<hfs_volume, hfs_volume_deleter>;

// Formats an empty volume of control.volume_blocks blocks with the control's
// allocation block size and clumps.  0, or -1 with the error set.
int volume_format(hfs_control& control, int partition, const std::string& name);
// Reads the volume back from the buffers; null with the error set.
hfs_volume_ptr volume_mount(hfs_control& control);
// Writes the records of open files, the tree headers, the bitmap and the MDB.
int volume_flush(hfs_volume& vol);
// Closes every open file; with a non-zero end block (512-byte blocks from
// the session start, just after the file data) moves both trees there, sets
// every bitmap bit, marks the volume (locked when asked) and flushes it for
// the last time.  With end block 0 it only flushes.  The volume cannot be
// used afterwards.
int volume_unmount(hfs_volume& vol, int64_t end_block, bool locked);

// A new file (data fork selected when opened) or folder in the current
// folder; -1 with the already-exists kind (EEXIST) when the name is taken.
// Names are plain HFS names of 1 to 31 bytes (no path is parsed) without
// ':' (EINVAL "invalid pathname").  The new item is dated with the run's
// time; the folder it is made in keeps its dates.
int catalog_create_file(hfs_volume& vol, const std::string& name, const char* type, const char* creator);
int catalog_make_folder(hfs_volume& vol, const std::string& name);

// Opens a file of the current folder; null with the error set.
hfs_file* fork_open(hfs_volume& vol, const std::string& name);
// 0 selects the data fork, 1 the resource fork.
int fork_select(hfs_file& file, int fork);
// Accounts `count` more bytes of the selected fork: its allocation blocks
// are taken, the bytes go nowhere.
int fork_account(hfs_file& file, uint64_t count);
// Name-independent attributes (Finder information, flags, dates) of an
// open file.
int file_set_attrs(hfs_file& file, const hfs_entry_info& attributes);
// Releases unused allocation and writes the file's record; then each
// non-zero start (a 512-byte block counted from the session start) becomes
// the first extent of that fork, covering the whole fork.  The file handle
// is gone afterwards.
int fork_close(hfs_file& file, int64_t data_start, int64_t resource_start);

// Paths: ":" is the current folder; a text without ":" names an item of the
// current folder; ":a:b" is relative, "Volume:a:b" absolute, "::" the parent.
int catalog_set_attrs(hfs_volume& vol, const std::string& path, const hfs_entry_info& attributes);
int catalog_stat(hfs_volume& vol, const std::string& path, hfs_entry_info& out);
// The same lookups by folder id and plain name (any byte allowed in it).
int catalog_set_attrs_of(hfs_volume& vol, uint32_t parent, const std::string& name,
                         const hfs_entry_info& attributes);
int catalog_stat_of(hfs_volume& vol, uint32_t parent, const std::string& name, hfs_entry_info& out);

uint32_t folder_current(const hfs_volume& vol);
int folder_enter(hfs_volume& vol, const std::string& name);
int folder_set_current(hfs_volume& vol, uint32_t id);
int volume_set_blessed(hfs_volume& vol, uint32_t id);

// Figures of a mounted volume, for the builder and for checks.
struct hfs_volume_info {
    uint32_t allocation_blocks = 0;
    uint32_t free_blocks = 0;
    uint32_t first_allocation_block = 0;
    uint32_t file_count = 0;
    uint32_t folder_count = 0;   // the root not counted
    uint32_t next_id = 0;
    uint16_t catalog_depth = 0;
    uint32_t catalog_nodes = 0;
    uint32_t catalog_free_nodes = 0;
    uint32_t catalog_records = 0;
};
hfs_volume_info volume_info(const hfs_volume& vol);

}  // namespace talvane
